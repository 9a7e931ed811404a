/*
 * Tests the random helpers and the clocks. It checks the format and uniqueness of uuid_v4, the
 * alphabet used by random_string, and constant_time_equal on equal, differing and longer inputs.
 * It also checks when sleep_for returns true and when it returns false, for ManualClock in both
 * modes and for system_clock. In the ManualClock tests a worker thread sleeps while the test
 * thread waits for it, advances time or requests a stop. The race tests repeat many rounds in
 * which stop requests meet the moment a sleep ends.
 */
#include <cerrno>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "ormavel/core/clock.h"
#include "ormavel/core/io_error.h"
#include "ormavel/core/random.h"

namespace ormavel::core {
namespace {

using namespace std::chrono_literals;

TEST(Random, UuidV4HasVersionAndVariant) {
  // Only lowercase hex passes; the third group must start with 4 and the fourth with 8, 9, a or b.
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string id = uuid_v4();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  // All 64 ids go into a set, so a size of 64 means none repeated.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Random, StringsUseOnlyTheAlphabetAndCompareInConstantTime) {
  std::string s = random_string(200, "ab");
  EXPECT_EQ(s.size(), 200u);
  EXPECT_EQ(s.find_first_not_of("ab"), std::string::npos);
  // The line above only proves nothing outside "ab" appears; this proves 'a' is actually drawn,
  // which 200 draws make near certain.
  EXPECT_NE(s.find('a'), std::string::npos);
  EXPECT_TRUE(constant_time_equal("token", "token"));
  EXPECT_FALSE(constant_time_equal("token", "tokex"));
  // "token" is a prefix of "token2", so unequal lengths must compare false even when every shared
  // byte matches.
  EXPECT_FALSE(constant_time_equal("token", "token2"));
}

TEST(ManualClock, InstantModeAdvancesBySleeping) {
  ManualClock clock;
  auto start = clock.steady_now();
  // In the default mode sleep_for returns at once, moves steady time forward by the duration and
  // records it: 60s then 5s gives 65s elapsed and sleeps() lists both, in order.
  EXPECT_TRUE(clock.sleep_for(60s));
  EXPECT_TRUE(clock.sleep_for(5s));
  EXPECT_EQ(clock.steady_now() - start, 65s);
  EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>{60s, 5s}));
}

TEST(ManualClock, ManualModeWakesOnAdvanceOrStop) {
  ManualClock clock(ManualClock::Mode::Manual);
  bool timer_result = false;
  std::jthread timer([&] { timer_result = clock.sleep_for(300s); });
  // Blocks until the worker is inside sleep_for, so the advances below reach a registered sleeper
  // and are not lost.
  clock.wait_for_sleepers(1);
  // 299s of the 300s leaves the sleeper waiting; the following 1s reaches its deadline and it
  // returns true.
  clock.advance(299s);
  EXPECT_EQ(clock.sleepers(), 1);
  clock.advance(1s);
  timer.join();
  EXPECT_TRUE(timer_result);

  bool stopped_result = true;
  // The jthread passes its own stop token, so request_stop wakes the sleep with false although no
  // time advanced.
  std::jthread stopped([&](std::stop_token st) { stopped_result = clock.sleep_for(1h, st); });
  clock.wait_for_sleepers(1);
  stopped.request_stop();
  stopped.join();
  EXPECT_FALSE(stopped_result);
}

TEST(SystemClock, SleepEndsEarlyOnStop) {
  std::stop_source source;
  // The stop is requested before the call, so the hour-long sleep must return false immediately.
  source.request_stop();
  EXPECT_FALSE(system_clock().sleep_for(1h, source.get_token()));
  EXPECT_TRUE(system_clock().sleep_for(1ms));
}

// A stop that lands just as the sleeps run out must still end every sleeper (a lost wake-up here
// hangs the thread for good; the test's time limit catches it).
TEST(SystemClock, SleepersStoppedAsTheirSleepEndsAllReturn) {
  constexpr int kRounds = 150;
  constexpr int kSleepers = 4;
  for (int round = 0; round < kRounds; ++round) {
    // Naps cycle through 0 to 49 microseconds, so stops land before, at and after the sleepers'
    // deadlines.
    const auto nap = std::chrono::microseconds(round % 50);
    std::vector<std::jthread> sleepers;
    for (int i = 0; i < kSleepers; ++i) {
      sleepers.emplace_back([nap](std::stop_token stop) { system_clock().sleep_for(nap, stop); });
    }
    system_clock().sleep_for(nap);
    // Each jthread joins when the vector dies at the end of the round, so a sleeper that missed
    // this stop blocks the test.
    for (auto& sleeper : sleepers) sleeper.request_stop();
  }
}

TEST(ManualClock, SleepersStoppedAsTimeReachesThemAllReturn) {
  constexpr int kRounds = 60;
  constexpr int kSleepers = 4;
  for (int round = 0; round < kRounds; ++round) {
    ManualClock clock(ManualClock::Mode::Manual);
    std::vector<std::jthread> sleepers;
    for (int i = 0; i < kSleepers; ++i) {
      sleepers.emplace_back([&clock](std::stop_token stop) { clock.sleep_for(1s, stop); });
    }
    clock.wait_for_sleepers(kSleepers);
    // Stops come from a separate thread, racing the advance below for the same sleepers.
    std::jthread stopper([&] {
      for (auto& sleeper : sleepers) sleeper.request_stop();
    });
    clock.advance(1s);
    stopper.join();
    // Clearing joins every sleeper; the count must then be 0 whether a sleeper was woken by the
    // stop or by the time.
    sleepers.clear();
    EXPECT_EQ(clock.sleepers(), 0);
  }
}

}  // namespace
}  // namespace ormavel::core
