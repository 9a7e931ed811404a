/*
 * Tests tray_status_loop, which each cycle probes cloud reachability, fetches a snapshot with the
 * probe's online verdict, derives a state, applies it to the tray and logs changes. LoopRig drives
 * it on an instant ManualClock and stops it after a set number of fetches, recording sleeps,
 * probes, online flags, tray images, tooltips and log lines. The cases pin the timing: 1 s cycles
 * until the daemon has answered once and 5 s cycles afterwards. Starting turns into
 * daemon_unavailable at 20 s. A daemon that fails after answering goes straight to
 * daemon_unavailable, and two failed probes are needed before the state goes offline.
 */
#include "tray/tray_status_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>

#include "shell/tray_ui_state.h"

namespace ormavel::ui {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Each;
using ::testing::Eq;

// Accepts any text, so only the tray port's behaviour matters in these tests.
class FakeStatusEntry final : public TrayStatusEntry {
 public:
  std::expected<void, std::string> set_text(std::string_view) override { return {}; }
};

// A tray that takes every call, or refuses tooltips while `tooltip_error` is set.
class FakeTray final : public TrayPort {
 public:
  std::expected<std::shared_ptr<TrayMenu>, std::string> build_menu(ShellLanguage, TrayState) override {
    return std::unexpected(std::string("not used"));
  }
  std::expected<void, std::string> set_menu(std::shared_ptr<TrayMenu>) override { return {}; }
  std::expected<void, std::string> set_image(const Raster&) override {
    ++images;
    return {};
  }
  std::expected<void, std::string> set_tooltip(std::string_view text) override {
    if (tooltip_error) return std::unexpected(*tooltip_error);
    tooltips.emplace_back(text);
    return {};
  }
  int images = 0;
  std::vector<std::string> tooltips;
  std::optional<std::string> tooltip_error;
};

// Drives the loop on an instant manual clock for a number of cycles: each
// cycle's snapshot comes from `answer`, given the whole seconds since start.
class LoopRig {
 public:
  using Answer = std::function<std::expected<TraySnapshot, std::string>(std::chrono::seconds since_start)>;

  // Stop is requested during the cycles-th fetch, so the loop finishes that cycle and ends with
  // exactly `cycles` fetches. Each fetch records the online flag it was given.
  std::vector<std::string> run(int cycles, Answer answer) {
    const auto start = clock.steady_now();
    std::stop_source stop;
    int fetches = 0;
    TrayLoopPorts ports{
        clock,
        [&](const CloudProbeTarget&, CloudReachability& r) {
          ++probes;
          // The real probe logic runs, with a connector that always returns probe_result, so each
          // test controls whether the cloud answers.
          probe_cloud_reachability({"cloud", 443}, r, clock, [&](auto, auto, auto) { return probe_result; });
        },
        [&](bool online) {
          onlines.push_back(online);
          if (++fetches == cycles) stop.request_stop();
          // Time since start is floored to whole seconds, so a cycle at 7.9 s still counts as 7 s
          // in the answers.
          return answer(std::chrono::floor<std::chrono::seconds>(clock.steady_now() - start));
        },
        [&](TrayState state) { return update_tray_status(&tray, &ui_state, state); },
        [&](std::string_view line) { log.emplace_back(line); },
    };
    tray_status_loop(stop.get_token(), std::move(ports), CloudProbeTarget{"cloud", 443});
    return log;
  }

  std::vector<std::chrono::seconds> sleeps() const {
    std::vector<std::chrono::seconds> out;
    // duration_cast truncates, which is exact here since the loop sleeps whole seconds.
    for (auto d : clock.sleeps()) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
    return out;
  }

  // In Instant mode sleeps return at once but still advance the clock and are recorded, so timing
  // can be checked without waiting.
  core::ManualClock clock{core::ManualClock::Mode::Instant};
  FakeTray tray;
  // The UI state remembers what was applied; images increase only when the state changes or an
  // earlier apply failed.
  TrayUiState ui_state{product_icon(), std::make_shared<FakeStatusEntry>()};
  std::expected<void, std::string> probe_result;
  int probes = 0;
  std::vector<bool> onlines;
  std::vector<std::string> log;
};

TraySnapshot signed_out() {
  TraySnapshot s;
  s.daemon_reachable = true;
  return s;
}

TraySnapshot healthy() {
  TraySnapshot s = signed_out();
  s.connected = s.authenticated = s.online = true;
  s.backup_sets = {{"idle", false}};
  return s;
}

// The error text of a request that could not connect, reused by the tests where the daemon is
// down.
const std::unexpected<std::string> kDown(std::string(R"({"code":"connection_failed"})"));

// Eight 1 s sleeps cover seconds 0 to 7. Once the daemon has answered at 8 s, the loop switches to
// 5 s sleeps.
TEST(TrayStatusLoop, DaemonThatFirstAnswersAtEightSeconds) {
  LoopRig rig;
  auto log = rig.run(11, [](std::chrono::seconds t) -> std::expected<TraySnapshot, std::string> {
    if (t < 8s) return kDown;
    return signed_out();
  });
  EXPECT_THAT(log, ElementsAre("Tray state: starting", "Tray state: signed_out"));
  EXPECT_THAT(rig.sleeps(), ElementsAre(1s, 1s, 1s, 1s, 1s, 1s, 1s, 1s, 5s, 5s, 5s));
  // Cycles at 0..7, 8, 13 and 18 s: probes at 0 and 5 s, none at 8 s (3 s after the last), then each cycle.
  EXPECT_EQ(rig.probes, 4);
  // The tooltip carries a readable phrase per state, not the log name.
  EXPECT_THAT(rig.tray.tooltips, ElementsAre("Ormavel – starting", "Ormavel – you are not signed in"));
}

TEST(TrayStatusLoop, DaemonThatNeverAnswers) {
  LoopRig rig;
  // Every cycle sleeps 1 s while the daemon has never answered, even after the state becomes
  // daemon_unavailable. The log reason wraps the request's error text.
  auto log = rig.run(25, [](std::chrono::seconds) -> std::expected<TraySnapshot, std::string> { return kDown; });
  EXPECT_THAT(log, ElementsAre("Tray state: starting",
                               R"(Tray state: daemon_unavailable (daemon request failed: {"code":"connection_failed"}))"));
  EXPECT_THAT(rig.sleeps(), ElementsAreArray(std::vector<std::chrono::seconds>(25, 1s)));
  // "starting" for whole seconds 0 to 19; the change comes in the cycle at 20 s.
  EXPECT_EQ(rig.tray.images, 2);
}

// After a successful answer there is no starting phase: the first failure at 5 s is logged as
// daemon_unavailable with its error, and sleeps stay at 5 s.
TEST(TrayStatusLoop, DaemonThatStopsAnsweringHasNoGrace) {
  LoopRig rig;
  auto log = rig.run(4, [](std::chrono::seconds t) -> std::expected<TraySnapshot, std::string> {
    if (t < 5s) return healthy();
    return std::unexpected(std::string(R"({"code":"request_failed","message":"","status":401})"));
  });
  EXPECT_THAT(log, ElementsAre("Tray state: ok",
                               R"(Tray state: daemon_unavailable (daemon request failed: {"code":"request_failed","message":"","status":401}))"));
  EXPECT_THAT(rig.sleeps(), ElementsAre(5s, 5s, 5s, 5s));
}

TEST(TrayStatusLoop, LogsEachChangeOnceAndGoesOfflineAfterTwoFailedProbes) {
  LoopRig rig;
  rig.probe_result = std::unexpected(std::string("refused"));
  // The answer echoes the online flag the loop passed in, so the logged state follows the probe's
  // verdict.
  auto log = rig.run(4, [&](std::chrono::seconds) -> std::expected<TraySnapshot, std::string> {
    TraySnapshot s = healthy();
    s.online = rig.onlines.back();
    return s;
  });
  // ok, ok (one failure is not enough), offline, offline.
  EXPECT_THAT(rig.onlines, ElementsAre(true, false, false, false));
  EXPECT_THAT(log, ElementsAre("Tray state: ok", "Tray state: offline"));
  // Two images for four cycles: an unchanged state is not reapplied.
  EXPECT_EQ(rig.tray.images, 2);
}

TEST(TrayStatusLoop, SwitchingBackAndForthLogsEveryChange) {
  LoopRig rig;
  int cycle = 0;
  auto log = rig.run(4, [&](std::chrono::seconds) -> std::expected<TraySnapshot, std::string> {
    TraySnapshot s = healthy();
    // Alternates operation_running, giving ok, busy, ok, busy; each flip is logged, not just the
    // first.
    s.operation_running = cycle++ % 2 == 1;
    return s;
  });
  EXPECT_THAT(log, ElementsAre("Tray state: ok", "Tray state: busy", "Tray state: ok", "Tray state: busy"));
}

TEST(TrayStatusLoop, FailingTrayIsLoggedEveryCycleAndRetried) {
  LoopRig rig;
  // With tooltips refused, apply fails every cycle. The loop logs it each time and tries again,
  // setting the image each time as well.
  rig.tray.tooltip_error = "Tray icon is not available";
  auto log = rig.run(3, [](std::chrono::seconds) -> std::expected<TraySnapshot, std::string> { return healthy(); });
  EXPECT_THAT(log, Each(Eq("Tray state ok not applied: Tray icon is not available")));
  EXPECT_EQ(log.size(), 3u);
  EXPECT_EQ(rig.tray.images, 3);
}

TEST(TrayStatusLoop, ThreadEndsOnItsStopRequest) {
  // In Manual mode time moves only through advance, so the test decides when the second cycle may
  // run.
  core::ManualClock clock{core::ManualClock::Mode::Manual};
  std::atomic<int> fetches = 0;
  std::promise<void> second_fetch;
  TrayLoopPorts ports{clock, [](const CloudProbeTarget&, CloudReachability&) {},
                      [&](bool) -> std::expected<TraySnapshot, std::string> {
                        if (++fetches == 2) second_fetch.set_value();
                        return healthy();
                      },
                      [](TrayState) -> std::expected<bool, std::string> { return true; }, [](std::string_view) {}};
  {
    std::jthread loop = start_tray_status_loop(std::move(ports), {"cloud", 443});
    // Waits until the loop sleeps after its first fetch. Advancing 5 s then wakes it for the
    // second fetch, matching the 5 s cycle after a healthy answer.
    clock.wait_for_sleepers(1);
    clock.advance(5s);
    second_fetch.get_future().wait();
  }  // destroying the thread stops it in its sleep
  EXPECT_EQ(fetches.load(), 2);
}

}  // namespace
}  // namespace ormavel::ui
