// Runs the file steps of a restore's batches on one bounded set of threads
// that lives for the whole restore: at most `width` steps at once, started
// in order, a new one as each ends. The first failure raises the stop flag,
// which running steps watch, and no further step starts. Each thread works
// in one slot (0 .. width-1) so that the steps can reuse that slot's buffers
// batch after batch.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ormavel::daemon::restore {

// Steps run on other threads; `step` must be safe to call concurrently.
using FileStep = std::function<std::expected<void, std::string>(std::size_t index, std::size_t slot)>;

// Not copyable; `run` is called by one thread at a time (the owner's). The
// calling thread works in slot 0 itself; the others wait between batches.
class FileStepPool {
 public:
  explicit FileStepPool(std::size_t width);
  FileStepPool(const FileStepPool&) = delete;
  FileStepPool& operator=(const FileStepPool&) = delete;
  ~FileStepPool();

  std::size_t width() const { return helpers_.size() + 1; }

  // Steps 0 .. count-1. The first failure in the order the steps ended, or
  // success. `stop` is raised on a failure (and may be raised by the caller
  // to stop early: steps not started then are not run, and the result is the
  // first failure seen). Returns when no step of this batch runs any more.
  std::expected<void, std::string> run(std::size_t count, std::atomic<bool>& stop, const FileStep& step);

 private:
  void work(std::size_t slot);
  void help(std::size_t slot);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::uint64_t generation_ = 0;
  std::size_t busy_helpers_ = 0;
  bool closing_ = false;
  // The batch being run; set under the mutex before a generation starts.
  std::size_t count_ = 0;
  std::atomic<bool>* stop_ = nullptr;
  const FileStep* step_ = nullptr;
  std::atomic<std::size_t> next_{0};
  std::optional<std::string> failure_;
  std::vector<std::jthread> helpers_;
};

// One batch on a pool of its own.
std::expected<void, std::string> run_file_steps(std::size_t count, std::size_t width, std::atomic<bool>& stop,
                                                const FileStep& step);

// `max_concurrent_downloads` brought into 1 .. 32.
std::size_t clamp_concurrency(std::uint64_t configured);

}  // namespace ormavel::daemon::restore
