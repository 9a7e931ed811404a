// Runs the file steps of one batch on a bounded set of threads: at most
// `width` steps at once, started in order, a new one as each ends. The first
// failure raises the stop flag, which running steps watch, and no further
// step starts. Each thread works in one slot (0 .. width-1) so that the
// steps can reuse that slot's buffers batch after batch.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace ormavel::daemon::restore {

// Steps run on other threads; `step` must be safe to call concurrently.
using FileStep = std::function<std::expected<void, std::string>(std::size_t index, std::size_t slot)>;

// The first failure in the order the steps ended, or success. `stop` is
// raised on a failure (and may be raised by the caller to stop early: steps
// not started then are not run, and the result is the first failure seen).
std::expected<void, std::string> run_file_steps(std::size_t count, std::size_t width, std::atomic<bool>& stop,
                                                const FileStep& step);

// `max_concurrent_downloads` brought into 1 .. 32.
std::size_t clamp_concurrency(std::uint64_t configured);

}  // namespace ormavel::daemon::restore
