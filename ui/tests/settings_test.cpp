/*
 * Tests how the update_settings and get_settings commands keep the start-at-login registration in
 * step with the daemon's settings endpoint. They use a scripted fake daemon and an invoke harness
 * whose fake facility records each switch, query and failure. The table-driven test checks that
 * the registration is switched before the PUT is sent, and is switched back when the daemon
 * refuses or cannot be reached, with a failed revert appended to the error. The XDG tests drive
 * the real facility: entry path, content, permissions, ownership, environment lookup and Exec
 * quoting.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "commands/start_at_login.h"
#include "fake_daemon.h"
#include "scoped_env.h"
#include "test_dir.h"

namespace ormavel::ui {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeDaemon;
using testing::InvokeHarness;
using testing::Scripted;

// Only auto_start and backup_hour vary; the other settings are fixed, so settings_args(true, 2)
// gives …"auto_start":true,"backup_hour":2,… inside the "settings" object.
std::string settings_args(bool auto_start, int hour) {
  return R"({"settings":{"bandwidth_limit_mbps":null,"schedule_enabled":true,"notifications_enabled":true,"auto_start":)" +
         std::string(auto_start ? "true" : "false") + R"(,"backup_hour":)" + std::to_string(hour) +
         R"(,"backup_minute":0,"preferred_language":"en"}})";
}

// The error text expected when the daemon answers 400 with {"error":…}: its message is carried
// over, and the code and status are added.
constexpr std::string_view kScheduleRefusal = R"({"code":"request_failed","message":"Backup schedule time is invalid","status":400})";

// Flattens an outcome into one string so expected results compare directly: nullopt gives "<not
// handled>", success gives the value, and failure gives "error: " plus the message.
std::string text_of(const std::optional<InvokeOutcome>& outcome) {
  if (!outcome) return "<not handled>";
  return *outcome ? **outcome : "error: " + outcome->error();
}

TEST(UpdateSettings, SwitchesAndRevertsTheStartAtLoginRegistration) {
  // switch_fails_after is how many switches succeed before the fake facility fails with "denied".
  // switches lists the recorded successful switches, true for enable and false for disable.
  // requests is the number of calls the daemon saw.
  struct Case {
    const char* what;
    bool enabled_before;
    bool auto_start;
    int hour;
    bool daemon_up;
    std::optional<int> switch_fails_after;
    std::string reply;
    std::vector<bool> switches;
    std::size_t requests;
  } cases[] = {
      {"same state, accepted", true, true, 2, true, std::nullopt, "null", {}, 1},
      {"switch on, refused, switched back", false, true, 24, true, std::nullopt,
       "error: " + std::string(kScheduleRefusal), {true, false}, 1},
      {"switch back fails", false, true, 24, true, 1,
       "error: " + std::string(kScheduleRefusal) + "; autostart could not be reverted: denied", {true}, 1},
      {"switch on fails: nothing sent", false, true, 2, true, 0, "error: denied", {}, 0},
      {"no daemon: switched and back", true, false, 2, false, std::nullopt,
       R"(error: {"code":"connection_failed"})", {false, true}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDaemon daemon;
    // Hours above 23 draw a 400 refusal and any other hour gets an empty object, so the hour-24
    // cases are the refused ones.
    daemon.script("PUT /api/settings",
                  c.hour > 23 ? Scripted{.status = 400, .body = R"({"error":"Backup schedule time is invalid"})"}
                              : Scripted{.body = "{}"});
    // With daemon_up false, the harness points at a closed port, so the request fails with
    // connection_failed and the fake daemon records no call.
    const std::string base = c.daemon_up ? daemon.base()
                                         : "http://127.0.0.1:" + std::to_string(test_http::closed_port());
    InvokeHarness harness(base);
    harness.start_at_login.enabled = c.enabled_before;
    if (c.switch_fails_after) {
      harness.start_at_login.switch_error = "denied";
      harness.start_at_login.fail_after = *c.switch_fails_after;
    }
    EXPECT_EQ(text_of(harness.invoke("update_settings", settings_args(c.auto_start, c.hour))), c.reply);
    EXPECT_EQ(harness.start_at_login.switches, c.switches);
    // A switch that fails before sending leaves requests at 0, which shows that the switch comes
    // first and the PUT second.
    EXPECT_EQ(daemon.calls().size(), c.requests);
  }
}

// When querying the facility fails, update_settings stops before it switches anything or sends a
// request. get_settings fails with the same text, but only after its GET.
TEST(UpdateSettings, FailedQueryChangesNothing) {
  FakeDaemon daemon;
  daemon.script("GET /api/settings", Scripted{.body = R"({"bandwidth_limit_mbps":null,"schedule_enabled":true,)"
                                                      R"("notifications_enabled":true,"auto_start":true,"backup_hour":1,)"
                                                      R"("backup_minute":0,"preferred_language":"en"})"});
  InvokeHarness harness(daemon.base());
  harness.start_at_login.query_error = "no session";
  EXPECT_EQ(text_of(harness.invoke("update_settings", settings_args(true, 2))), "error: no session");
  EXPECT_EQ(text_of(harness.invoke("get_settings")), "error: no session");
  EXPECT_TRUE(harness.start_at_login.switches.empty());
  EXPECT_EQ(daemon.calls().size(), 1u);  // get_settings asked the daemon first
}

// A 503 with no body gives an empty message, and the facility is never queried once the daemon has
// refused.
TEST(GetSettings, DaemonRefusalDoesNotQueryTheFacility) {
  FakeDaemon daemon;
  daemon.script("GET /api/settings", Scripted{.status = 503});
  InvokeHarness harness(daemon.base());
  EXPECT_EQ(text_of(harness.invoke("get_settings")), R"(error: {"code":"request_failed","message":"","status":503})");
  EXPECT_EQ(harness.start_at_login.queries, 0);
}

// The temporary folder acts as the config root. The program path contains a space, so the Exec
// value must be quoted.
class XdgStartAtLogin : public ::testing::Test {
 protected:
  TestDir dir;
  fs::path program = "/opt/Orma vel/bin/ormavel-ui";
};

TEST_F(XdgStartAtLogin, WritesAPrivateEntryThatNamesTheProgram) {
  // With an explicit root, the entry lives at root/autostart/ormavel-ui.desktop.
  SystemStartAtLogin facility(program, dir.path());
  EXPECT_EQ(facility.entry_path(), dir.path() / "autostart" / "ormavel-ui.desktop");
  EXPECT_EQ(facility.is_enabled(), false);
  ASSERT_TRUE(facility.enable());
  EXPECT_EQ(facility.is_enabled(), true);
  std::ifstream in(facility.entry_path());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, HasSubstr("\nExec=\"/opt/Orma vel/bin/ormavel-ui\"\n"));
  EXPECT_THAT(text, ::testing::StartsWith("[Desktop Entry]\nType=Application\n"));
  struct stat st {};
  ASSERT_EQ(::stat(facility.entry_path().c_str(), &st), 0);
  // Only the owner may read and write the entry.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another program's entry under our name is not ours.
  SystemStartAtLogin other("/usr/bin/elsewhere", dir.path());
  EXPECT_EQ(other.is_enabled(), false);

  ASSERT_TRUE(facility.disable());
  EXPECT_EQ(facility.is_enabled(), false);
  EXPECT_TRUE(facility.disable());  // already off
}

// Without an explicit root, an absolute XDG_CONFIG_HOME decides the folder. A relative one is
// ignored, and HOME/.config is used instead.
TEST_F(XdgStartAtLogin, EntryFolderFollowsTheEnvironment) {
  ScopedEnv home("HOME", dir.path().string());
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", (dir.path() / "cfg").string());
    EXPECT_EQ(SystemStartAtLogin(program).entry_path(), dir.path() / "cfg" / "autostart" / "ormavel-ui.desktop");
  }
  ScopedEnv relative("XDG_CONFIG_HOME", "relative/cfg");
  EXPECT_EQ(SystemStartAtLogin(program).entry_path(), dir.path() / ".config" / "autostart" / "ormavel-ui.desktop");
}

TEST(DesktopExecValue, QuotesReservedCharacters) {
  EXPECT_EQ(desktop_exec_value("/a b/c"), R"("/a b/c")");
  // ", $ and ` each get a backslash, then every backslash is doubled and % becomes %%. For
  // example, " turns into \\" and \y into \\\\y.
  EXPECT_EQ(desktop_exec_value("/x\"$`%\\y"), R"("/x\\"\\$\\`%%\\\\y")");
}

// The real facility behind update_settings: the daemon refuses, and the entry
// cannot be removed again because a directory took its place meanwhile.
TEST_F(XdgStartAtLogin, RevertFailureIsAddedToTheError) {
  // Unlike the harness, this test uses the real facility. The request hook swaps the new entry for
  // a non-empty directory, so disable cannot remove it.
  SystemStartAtLogin facility(program, dir.path());
  FakeDaemon daemon;
  daemon.script("PUT /api/settings",
                Scripted{.status = 400,
                         .body = R"({"error":"Backup schedule time is invalid"})",
                         .on_request = [&] {
                           fs::remove(facility.entry_path());
                           fs::create_directory(facility.entry_path());
                           fs::create_directory(facility.entry_path() / "keep");
                         }});
  DaemonState state(daemon.base(), "t0ken");
  state.set_active_base(daemon.base());
  testing::FakeShell shell;
  testing::FakeNotifier notifier;
  testing::FakeUpdates updates;
  // run_command is called directly with a context built around the real facility instead of the
  // harness's fake one.
  CommandContext context{state, shell, facility, notifier, updates};
  auto outcome = run_command(context, "update_settings", settings_args(true, 24));
  // The outcome must be handled and hold an error. Its tail is the system's reason, so only the
  // prefix up to the entry path is compared.
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_THAT(outcome->error(),
              ::testing::StartsWith(std::string(kScheduleRefusal) + "; autostart could not be reverted: " +
                                    facility.entry_path().string() + ": "));
}

}  // namespace
}  // namespace ormavel::ui
