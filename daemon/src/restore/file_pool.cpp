#include "restore/file_pool.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ormavel::daemon::restore {

std::size_t clamp_concurrency(std::uint64_t configured) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(configured, 1, 32));
}

std::expected<void, std::string> run_file_steps(std::size_t count, std::size_t width, std::atomic<bool>& stop,
                                                const FileStep& step) {
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::optional<std::string> failure;
  const auto work = [&](std::size_t slot) {
    while (!stop.load()) {
      const std::size_t index = next.fetch_add(1);
      if (index >= count) return;
      auto done = step(index, slot);
      if (!done) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::move(done.error());
        stop.store(true);
      }
    }
  };
  const std::size_t threads = std::min(std::max<std::size_t>(width, 1), count);
  if (threads == 1) {
    work(0);
  } else {
    std::vector<std::jthread> pool;
    pool.reserve(threads);
    for (std::size_t slot = 0; slot < threads; ++slot) pool.emplace_back(work, slot);
  }
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

}  // namespace ormavel::daemon::restore
