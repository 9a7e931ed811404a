// The one seam through which the system reads time and sleeps.
//
// Production code takes a `Clock&`; tests pass a ManualClock so that a 300 s
// tick or a 60 s back-off runs at once. Both implementations are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <vector>

namespace ormavel::core {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;

  virtual WallTime wall_now() const = 0;
  virtual SteadyTime steady_now() const = 0;

  // Sleeps for `duration`, or less when `stop` is requested.
  // Returns false when woken by the stop request, true when the time ran out.
  virtual bool sleep_for(Duration duration, std::stop_token stop) = 0;
  bool sleep_for(Duration duration) { return sleep_for(duration, std::stop_token{}); }
};

// The real clocks of the machine.
Clock& system_clock();

// A clock that moves only when told. In `Mode::Instant` each sleep moves the
// clock forward by its duration and returns at once (a sleeping loop sees time
// pass without waiting); in `Mode::Manual` a sleeper blocks until `advance`
// moves time past its deadline, or until its stop is requested.
class ManualClock final : public Clock {
 public:
  enum class Mode { Instant, Manual };

  explicit ManualClock(Mode mode = Mode::Instant,
                       WallTime start = WallTime{std::chrono::seconds{1'700'000'000}});
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  WallTime wall_now() const override;
  SteadyTime steady_now() const override;
  bool sleep_for(Duration duration, std::stop_token stop) override;
  using Clock::sleep_for;

  void advance(Duration duration);
  // The durations of every sleep so far, in order.
  std::vector<Duration> sleeps() const;
  // Number of threads blocked in sleep_for now (Mode::Manual).
  int sleepers() const;
  // Blocks until at least `count` threads sleep (Mode::Manual); lets a test
  // advance time only once the thread it drives is waiting on the clock.
  void wait_for_sleepers(int count) const;

 private:
  const Mode mode_;
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  Duration elapsed_{0};
  WallTime wall_start_;
  std::vector<Duration> sleeps_;
  int sleepers_ = 0;
};

}  // namespace ormavel::core
