/*
 * Supplies two Clock implementations: a process-wide one that reads the real system and steady
 * clocks, and ManualClock. ManualClock's time is a start point plus an elapsed counter, and only
 * sleeps in Instant mode or advance calls move it. It keeps elapsed time, the sleep log and the
 * sleeper count under one mutex. Every change notifies one condition variable, which wakes both
 * blocked sleepers and wait_for_sleepers.
 */
#include "ormavel/core/clock.h"

#include "ormavel/core/stop_wait.h"

#include <thread>

namespace ormavel::core {
namespace {

class SystemClock final : public Clock {
 public:
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }

  // Nothing notifies the local condition variable and the predicate never holds, so only the
  // timeout or the stop ends the wait; the result then reads the token itself.
  bool sleep_for(Duration duration, std::stop_token stop) override {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    wait_for_or_stop(cv, lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

ManualClock::ManualClock(Mode mode, WallTime start) : mode_(mode), wall_start_(start) {}

Clock::WallTime ManualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}

Clock::SteadyTime ManualClock::steady_now() const {
  std::lock_guard lock(mutex_);
  return SteadyTime{std::chrono::duration_cast<std::chrono::steady_clock::duration>(elapsed_)};
}

bool ManualClock::sleep_for(Duration duration, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // The duration is recorded even when the sleep is refused at once because of a stop.
  sleeps_.push_back(duration);
  if (stop.stop_requested()) return false;
  if (mode_ == Mode::Instant) {
    elapsed_ += duration;
    changed_.notify_all();
    return true;
  }
  // The deadline is fixed at entry: with 10 s elapsed, a 5 s sleep ends once advance brings
  // elapsed to 15 s or more.
  const Duration deadline = elapsed_ + duration;
  // The count rises before the wait and the notify wakes wait_for_sleepers, so a test sees this
  // thread as waiting before it advances time.
  ++sleepers_;
  changed_.notify_all();
  bool reached = wait_or_stop(changed_, lock, stop, [&] { return elapsed_ >= deadline; });
  --sleepers_;
  changed_.notify_all();
  return reached;
}

void ManualClock::advance(Duration duration) {
  std::lock_guard lock(mutex_);
  elapsed_ += duration;
  changed_.notify_all();
}

std::vector<Clock::Duration> ManualClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

int ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

void ManualClock::wait_for_sleepers(int count) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return sleepers_ >= count; });
}

}  // namespace ormavel::core
