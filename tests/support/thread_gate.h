// A count-down gate for tests that line threads up. libstdc++ 12's std::barrier,
// std::latch and semaphores wait through its atomic-wait fallback on mingw, which
// can lose a wake-up and hang, so the Windows test program uses this instead.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace ormavel::testing {

class ThreadGate {
 public:
  explicit ThreadGate(std::size_t count) : count_(count) {}

  void count_down() {
    std::lock_guard lock(mutex_);
    if (count_ > 0 && --count_ == 0) opened_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return count_ == 0; });
  }
  void arrive_and_wait() {
    count_down();
    wait();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  std::size_t count_;
};

}  // namespace ormavel::testing
