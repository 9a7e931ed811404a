// The tray's status loop, back up now and the activity notices against the real
// daemon and the cloud simulator as processes. The loop runs on a manual clock:
// the test moves it one cycle at a time, and each cycle asks the real programs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "commands/activity_notices.h"
#include "commands/dispatcher.h"
#include "fake_daemon.h"
#include "process_test_support.h"
#include "tray/activity_notice.h"
#include "tray/tray_backup_now.h"
#include "tray/tray_snapshot.h"
#include "tray/tray_status_loop.h"

namespace ormavel::ui {
namespace {

using namespace std::chrono_literals;
using process_test::TwoPrograms;
using ::testing::ElementsAre;

// The states the loop applied, one per cycle.
class AppliedStates {
 public:
  std::expected<bool, std::string> apply(TrayState state) {
    std::lock_guard lock(mutex_);
    const bool changed = states_.empty() || states_.back() != state;
    states_.push_back(state);
    changed_.notify_all();
    return changed;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return states_.size();
  }
  // Waits until the loop has applied more than `seen` states; the newest.
  TrayState after(std::size_t seen) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return states_.size() > seen; });
    return states_.back();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<TrayState> states_;
};

class TrayAgainstTheDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = TwoPrograms::session_bus();
    if (bus_ == nullptr) GTEST_SKIP() << "no session bus for the secure store";
    reset_seen_activity_for_tests();
    set_activity_notice_maker(notify_activity);
  }
  void TearDown() override { set_activity_notice_maker(nullptr); }

  // Lets the loop run one more cycle and answers the state it applied.
  TrayState cycle() {
    const std::size_t seen = states.count();
    clock.wait_for_sleepers(1);
    clock.advance(5s);
    return states.after(seen);
  }

  const char* bus_ = nullptr;
  TwoPrograms p;
  core::ManualClock clock{core::ManualClock::Mode::Manual};
  AppliedStates states;
};

TEST_F(TrayAgainstTheDaemon, FollowsTheDaemonFromStartToOffline) {
  // The daemon is not there yet: every candidate fails until the programs run.
  DaemonState absent("http://127.0.0.1:1", "");
  absent.candidates = [](std::string_view) { return std::vector<std::string>{}; };
  std::vector<std::string> log;
  std::mutex log_mutex;
  auto write_log = [&](std::string_view line) {
    std::lock_guard lock(log_mutex);
    log.emplace_back(line);
  };

  // The daemon's address and token, and the simulator's, are known once they run;
  // the test changes them only while the loop sleeps.
  std::optional<DaemonState> tokened;
  CloudProbeTarget target{"127.0.0.1", 1};
  TrayLoopPorts ports{
      clock,
      [&](const CloudProbeTarget&, CloudReachability& reachability) {
        probe_cloud_reachability(target, reachability, clock);
      },
      [&](bool online) { return fetch_tray_snapshot(tokened ? &*tokened : &absent, online); },
      [&](TrayState state) { return states.apply(state); },
      write_log,
  };
  std::jthread loop = start_tray_status_loop(std::move(ports), target);
  EXPECT_EQ(states.after(0), TrayState::starting);

  p.start(bus_, "ormavel.uitray");
  ASSERT_FALSE(p.base.empty());
  auto cloud = cloud_probe_target(p.api_url);
  ASSERT_TRUE(cloud) << cloud.error();
  target = *cloud;
  tokened.emplace(p.base, p.token);
  tokened->candidates = [](std::string_view b) { return std::vector<std::string>{std::string(b)}; };
  EXPECT_EQ(cycle(), TrayState::signed_out);

  process_test::sign_in(p);
  EXPECT_EQ(cycle(), TrayState::no_plans);

  const auto folder = p.dir / "Documents";
  std::filesystem::create_directories(folder);
  write_text(folder / "letter.txt", std::string(100'000, 'a'));
  const auto created = p.call("POST", "/api/backup-sets",
                              R"({"name":"Documents","paths":[")" + folder.string() +
                                  R"("],"exclude_patterns":[],"schedule_type":"manual","run_missed_schedule":false,)"
                                  R"("retention_days":30})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(cycle(), TrayState::ok);

  // Notices are off until the user turns them on.
  const auto settings = p.call("PUT", "/api/settings",
                               R"({"bandwidth_limit_mbps":null,"schedule_enabled":true,"notifications_enabled":true,)"
                               R"("auto_start":false,"backup_hour":2,"backup_minute":0,"preferred_language":"en"})");
  ASSERT_LT(settings.status, 300) << settings.body;
  // The activity list as it stands is recorded silently.
  testing::FakeShell shell;
  testing::FakeStartAtLogin start_at_login;
  testing::FakeNotifier notifier;
  testing::FakeUpdates updates;
  CommandContext commands{*tokened, shell, start_at_login, notifier, updates};
  set_current_shell_language(ShellLanguage::english);
  ASSERT_TRUE(run_command(commands, "get_recent_activity", R"({"limit":10})").value_or(std::unexpected("")));
  EXPECT_TRUE(notifier.shown.empty());

  // Chunk uploads wait until released, so the run is seen while it runs.
  ASSERT_EQ(p.control("faults", R"({"kind":"hold","method":"PUT","route":"/storage/chunks/:chunk_id","times":0})")
                .status,
            204);
  tray_backup_now(&*tokened, write_log);
  EXPECT_EQ(cycle(), TrayState::busy);
  ASSERT_EQ(p.control("DELETE", "faults", {}).status, 204);
  ASSERT_EQ(p.control("faults/release", {}).status, 204);
  ASSERT_TRUE(process_test::wait_until_idle(p));
  EXPECT_EQ(cycle(), TrayState::ok);

  auto listed = run_command(commands, "get_recent_activity", R"({"limit":10})").value_or(std::unexpected(""));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_THAT(notifier.shown, ElementsAre(std::pair<std::string, std::string>{"Documents", "Backup completed."}));

  // The cloud goes away: one failed probe is not enough, the second is.
  p.sim->kill_now();
  EXPECT_EQ(cycle(), TrayState::ok);
  EXPECT_EQ(cycle(), TrayState::offline);

  loop = std::jthread();
  std::lock_guard lock(log_mutex);
  EXPECT_THAT(log, ElementsAre("Tray state: starting", "Tray state: signed_out", "Tray state: no_plans", "Tray state: ok",
                               "Tray backup started successfully", "Tray state: busy", "Tray state: ok",
                               "Tray state: offline"));
}

}  // namespace
}  // namespace ormavel::ui
