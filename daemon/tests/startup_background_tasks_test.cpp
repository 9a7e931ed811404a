#include "startup/background_tasks.h"

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using ormavel::core::Clock;
using ormavel::core::ManualClock;
using ormavel::daemon::startup::next_tick;
using ormavel::daemon::startup::PeriodicTask;
using ormavel::daemon::startup::skip_first_pass;

TEST(NextTick, KeepsTheGridAndSkipsMissedTicks) {
  const Clock::SteadyTime first{};
  struct Case {
    Clock::Duration tick, now, next;
  };
  const Case cases[] = {
      {0s, 0s, 300s},      // a quick pass waits a whole period
      {0s, 299s, 300s},    // a slow pass that still ends before the tick
      {0s, 300s, 300s},    // ending on the tick: due at once
      {0s, 400s, 300s},    // an overrun: the missed tick is due at once...
      {300s, 400s, 600s},  // ...and the one after stays on the grid
      {300s, 1000s, 900s}, // several ticks missed: only the latest is made up
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_tick(first, 300s, first + c.tick, first + c.now) - first, c.next)
        << "tick " << c.tick.count() << " now " << c.now.count();
  }
}

TEST(PeriodicTask, FirstPassAtOnceThenEveryPeriodAndStopWakesTheSleeper) {
  ManualClock clock(ManualClock::Mode::Manual);
  std::atomic<int> passes = 0;
  PeriodicTask task("test", 300s, clock, [&](std::stop_token) { ++passes; });
  clock.wait_for_sleepers(1);
  EXPECT_EQ(passes, 1);
  clock.advance(300s);
  while (passes < 2) std::this_thread::yield();
  clock.wait_for_sleepers(1);
  EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>{300s, 300s}));

  task.request_stop();
  task.join();
  EXPECT_EQ(passes, 2);
}

TEST(PeriodicTask, OverrunningPassIsFollowedAtOnceAndThenBackOnTheGrid) {
  ManualClock clock(ManualClock::Mode::Manual);
  std::atomic<int> passes = 0;
  PeriodicTask task("test", 300s, clock, [&](std::stop_token) {
    if (++passes == 1) clock.advance(400s);
  });
  clock.wait_for_sleepers(1);
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>{200s}));
}

TEST(PeriodicTask, SkippedFirstPassMakesTheFirstRunComeOnePeriodLater) {
  ManualClock clock(ManualClock::Mode::Manual);
  std::atomic<int> passes = 0;
  PeriodicTask task("test", 1800s, clock, skip_first_pass([&](std::stop_token) { ++passes; }));
  clock.wait_for_sleepers(1);
  EXPECT_EQ(passes, 0);
  clock.advance(1800s);
  while (passes < 1) std::this_thread::yield();
  clock.wait_for_sleepers(1);
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>{1800s, 1800s}));
}

}  // namespace
