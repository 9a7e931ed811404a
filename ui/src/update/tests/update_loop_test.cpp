/*
 * Tests the periodic check loop and the manual check. It covers when availability notices are
 * sent, the sleep lengths between checks, how the auto-install grace period survives a restart,
 * and which localized notice each manual outcome produces. The loop runs on its own thread against
 * the stepping clock. Each `step_and_take` ends one sleep, returns once the loop sleeps again,
 * then waits for pending notices and returns the ones sent.
 */
#include "commands/shell_language.h"
#include "updater_fixture.h"

namespace update_testing {
namespace {

using namespace std::chrono;
using Notices = std::vector<std::pair<std::string, std::string>>;

// Compared whole, so the title and body must match exactly, dash and quotes included.
const std::pair<std::string, std::string> kAvailableEnglish{"Ormavel – update available",
                                                            "A new version 1.0.3 is available. Click \"Update now\"."};

class UpdateLoop : public UpdaterTest {
 protected:
  // Fixes the notice language, which the manual-check tests also change.
  UpdateLoop() { set_current_shell_language(ShellLanguage::english); }
  std::jthread start_loop() {
    // Clears the finished flag left by an earlier loop, so `step` waits for this loop's sleeps.
    clock_.restart();
    return std::jthread([this](std::stop_token stop) {
      updater_->update_check_loop(stop, false);
      // Marks the clock finished after the loop returns, so a pending `step` does not wait
      // forever.
      clock_.finish();
    });
  }
  Notices step_and_take() {
    clock_.step();
    // Notices are awaited before being read, so the check's notices are all present in the result.
    updater_->wait_for_notices();
    return notifier_.taken();
  }
};

// The first step ends the initial sleep, and the first check announces 1.0.3; later checks of the
// same release stay silent. A check that finds no update re-arms the notice. A failed check
// changes nothing, so finding the same release afterwards is not announced again.
TEST_F(UpdateLoop, AnnouncesOncePerAvailability) {
  auto loop = start_loop();
  EXPECT_EQ(step_and_take(), Notices{kAvailableEnglish});
  EXPECT_EQ(step_and_take(), Notices{}) << "two hours later";
  EXPECT_EQ(step_and_take(), Notices{}) << "four hours later";
  publish(kInstalled);
  EXPECT_EQ(step_and_take(), Notices{});
  EXPECT_FALSE(state_->snapshot().available);
  publish("1.0.3");
  EXPECT_EQ(step_and_take(), Notices{kAvailableEnglish}) << "announced again after a check without an update";
  manifest_answer({503, {}, ""});
  EXPECT_EQ(step_and_take(), Notices{});
  EXPECT_FALSE(state_->snapshot().available);
  publish("1.0.3");
  EXPECT_EQ(step_and_take(), Notices{}) << "a failed check does not reset the announcement";
  loop.request_stop();
  loop.join();

  // The first sleep, 5 seconds, delays the first check after start; each later sleep is the
  // two-hour interval, 7200 seconds.
  const auto sleeps = clock_.sleeps();
  ASSERT_GE(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[0], seconds(5));
  for (std::size_t i = 1; i < sleeps.size(); ++i) EXPECT_EQ(sleeps[i], seconds(7200));
  // Only the failed check leaves a diagnostic line.
  EXPECT_EQ(diagnostics(), std::vector<std::string>{"update: check failed: Update check returned HTTP 503 Service Unavailable"});
  EXPECT_TRUE(shell_.exits.empty());
}

// The first sighting is persisted, so after a restart two hours later the auto-install deadline is
// still 24 hours after that sighting, not after the restart.
TEST_F(UpdateLoop, InstallsOnceTheGracePeriodKeptOverARestartHasPassed) {
  auto first_run = start_loop();
  clock_.step();
  const auto first_seen = state_->snapshot().first_seen_at;
  ASSERT_TRUE(first_seen.has_value());
  first_run.request_stop();
  first_run.join();

  // Moves time without a sleep, standing for the span when the application was not running.
  clock_.advance(2h);
  make_updater();  // a restart: the state file carries the first sighting
  EXPECT_EQ(state_->snapshot().first_seen_at, first_seen);
  auto second_run = start_loop();
  clock_.step();
  const UpdateStatus after_restart = state_->snapshot();
  EXPECT_EQ(after_restart.first_seen_at, first_seen);
  EXPECT_EQ(after_restart.auto_install_at->time, first_seen->time + 24h);

  // Suppose the sighting is made at the first check, 5 s after start. Checks after the restart
  // fall at 2h10s and then every two hours, so the first at or past 24h5s is at 24h10s. The cap of
  // 30 checks turns a loop that never installs into a failure rather than a hang.
  int checks = 1;
  while (!clock_.finished() && checks < 30) {
    clock_.step();
    ++checks;
  }
  second_run.join();
  EXPECT_GE(clock_.wall_now(), first_seen->time + 24h);
  EXPECT_LT(clock_.wall_now(), first_seen->time + 26h) << "the first check at or after the due time installs";
  EXPECT_EQ(shell_.exits, std::vector<int>{0});
  // The auto-install line is the only shell log entry.
  EXPECT_EQ(shell_.log, std::vector<std::string>{"Update grace period elapsed – auto-installing"});
  EXPECT_EQ(daemon_.count("/api/update/prepare"), 1u);
  int status = 0;
  ASSERT_GT(::waitpid(-1, &status, 0), 0);
  std::ifstream args(dir_ / "installer-args");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(args), {}), "/S\n/R\n");
}

class ManualCheck : public UpdaterTest {};

// Each case sets a language and an outcome. Only an available update shows the main window.
// Disabled notifications suppress the notice but still show the window.
TEST_F(ManualCheck, NoticeForEachOutcome) {
  struct Case {
    ShellLanguage language;
    std::function<void(ManualCheck&)> arrange;
    Notices notices;
    int windows_shown;
  };
  const std::vector<Case> cases = {
      {ShellLanguage::slovak, [](ManualCheck&) {},
       {{"Ormavel – dostupná aktualizácia", "Je dostupná nová verzia 1.0.3. Kliknite na „Aktualizovať teraz“."}}, 1},
      {ShellLanguage::czech, [](ManualCheck& t) { t.publish(kInstalled); },
       {{"Ormavel – žádné aktualizace", "Používáte nejnovější verzi aplikace Ormavel."}}, 0},
      {ShellLanguage::english, [](ManualCheck& t) { t.publish(kInstalled); },
       {{"Ormavel – no updates", "You're running the latest version of Ormavel."}}, 0},
      {ShellLanguage::czech, [](ManualCheck& t) { t.manifest_answer({404, {}, ""}); },
       {{"Ormavel – kontrola aktualizací selhala",
         "Aktualizace se nepodařilo zkontrolovat: Update check returned HTTP 404 Not Found"}},
       0},
      {ShellLanguage::english, [](ManualCheck& t) { t.daemon_.notifications(false); }, {}, 1},
  };
  for (const auto& c : cases) {
    // State is reset in every case because cases change the release, the notification setting, the
    // window count and the language.
    publish("1.0.3");
    daemon_.notifications(true);
    shell_.windows_shown = 0;
    set_current_shell_language(c.language);
    c.arrange(*this);
    updater_->manual_update_check();
    updater_->wait_for_notices();
    EXPECT_EQ(notifier_.taken(), c.notices);
    EXPECT_EQ(shell_.windows_shown, c.windows_shown);
  }
  // Manual outcomes, the 404 included, produce notices but no diagnostic lines.
  EXPECT_TRUE(diagnostics().empty());
}

// A manifest read that breaks off is reported as a failed check. With the daemon unreachable, the
// notification setting cannot be read, so no notice is sent and only a diagnostic line remains.
TEST_F(ManualCheck, ConnectionFailureInCzechAndNoNoticeWithoutTheDaemon) {
  set_current_shell_language(ShellLanguage::czech);
  // With the same two flags as the broken download, the manifest read fails part way; only the
  // prefix is compared because the system error follows it.
  manifest_answer({200, {}, "{", true, true});
  updater_->manual_update_check();
  updater_->wait_for_notices();
  const auto notices = notifier_.taken();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].first, "Ormavel – kontrola aktualizací selhala");
  EXPECT_TRUE(notices[0].second.starts_with("Aktualizace se nepodařilo zkontrolovat: Update manifest read failed: "))
      << notices[0].second;

  DaemonState stopped("http://127.0.0.1:" + std::to_string(test_http::closed_port()), "secret-token");
  stopped.candidates = [](std::string_view base) { return std::vector<std::string>{std::string(base)}; };
  std::vector<std::string> lines;
  {
    // A separate updater on the same state, wired to the unreachable daemon and collecting its own
    // lines; the block ends its life before the checks below.
    Updater updater({*state_, stopped, start_at_login_, notifier_, shell_, clock_,
                     [&](std::string_view line) { lines.emplace_back(line); }});
    updater.manual_update_check();
    updater.wait_for_notices();
  }
  EXPECT_TRUE(notifier_.taken().empty());
  EXPECT_EQ(lines, std::vector<std::string>{R"(update: could not read notification setting: {"code":"connection_failed"})"});
}

}  // namespace
}  // namespace update_testing
