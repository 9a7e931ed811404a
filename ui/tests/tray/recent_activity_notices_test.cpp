// get_recent_activity with the tray's notice texts and the real desktop notifier,
// read back from the mock notification server.
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/activity_notices.h"
#include "commands/dispatcher.h"
#include "fake_daemon.h"
#include "notices/desktop_notifier.h"
#include "notification_bus.h"
#include "tray/activity_notice.h"

namespace ormavel::ui {
namespace {

using ::testing::HasSubstr;
using testing::FakeDaemon;
using testing::NotificationBus;
using testing::Scripted;

std::string entry(const char* id, const char* type, const char* plan, const char* params = R"({"skipped":"0"})") {
  return fmt::format(R"({{"id":"{}","activity_type":"{}","message":"m","params":{},"timestamp":"2026-01-01T00:00:00Z",)"
                     R"("backup_set_name":{}}})",
                     id, type, params, plan);
}

std::string list(std::initializer_list<std::string> entries) {
  std::string out = "[";
  for (const auto& e : entries) out += (out.size() > 1 ? "," : "") + e;
  return out + "]";
}

class RecentActivityNotices : public ::testing::Test {
 protected:
  RecentActivityNotices() : daemon(fake.base(), "t0ken") {
    daemon.candidates = [](std::string_view base) { return std::vector<std::string>{std::string(base)}; };
  }

  void SetUp() override {
    NotificationBus::instance().reset();
    reset_seen_activity_for_tests();
    set_activity_notice_maker(notify_activity);
    set_current_shell_language(ShellLanguage::english);
    notices_enabled(true);
  }
  void TearDown() override { set_activity_notice_maker(nullptr); }

  void notices_enabled(bool on) {
    fake.script("GET /api/settings",
                Scripted{200, fmt::format(R"({{"bandwidth_limit_mbps":null,"schedule_enabled":true,)"
                                          R"("notifications_enabled":{},"auto_start":false,"backup_hour":2,)"
                                          R"("backup_minute":0,"preferred_language":"en"}})",
                                          on)});
  }

  // One call with the daemon's list as given.
  InvokeOutcome call(const std::string& activity) {
    fake.script("GET /api/activity?limit=10", Scripted{200, activity});
    auto outcome = run_command(context, "get_recent_activity", R"({"limit":10})");
    EXPECT_TRUE(outcome.has_value());
    return outcome.value_or(InvokeOutcome{});
  }

  int settings_reads() {
    int n = 0;
    for (const auto& request : fake.calls()) n += request.target == "/api/settings";
    return n;
  }

  static std::vector<testing::SentNotice> shown() { return NotificationBus::instance().notices(); }

  FakeDaemon fake;
  DaemonState daemon;
  testing::FakeShell shell;
  testing::FakeStartAtLogin start_at_login;
  DesktopNotifier notifier;
  testing::FakeUpdates updates;
  CommandContext context{daemon, shell, start_at_login, notifier, updates};
};

TEST_F(RecentActivityNotices, FirstCallOnlyRecordsThenANewCompletedBackupIsAnnounced) {
  const std::string old_failed = entry("a1", "backup_failed", R"("Photos")");
  auto first = call(list({old_failed}));
  ASSERT_TRUE(first) << first.error();
  EXPECT_THAT(*first, HasSubstr(R"("id":"a1")"));
  EXPECT_TRUE(shown().empty());
  EXPECT_EQ(settings_reads(), 0);

  set_current_shell_language(ShellLanguage::czech);
  auto second = call(list({entry("a2", "backup_completed", R"("Documents")", R"({"skipped":"3"})"), old_failed}));
  ASSERT_TRUE(second) << second.error();
  auto sent = shown();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].app_name, "Ormavel");
  EXPECT_EQ(sent[0].summary, "Documents");
  EXPECT_EQ(sent[0].body, "Záloha byla dokončena. Vynechané soubory (používané nebo nečitelné): 3.");
}

TEST_F(RecentActivityNotices, PlanNameWithMarkupShowsAsWritten) {
  ASSERT_TRUE(call("[]"));
  ASSERT_TRUE(call(list({entry("m1", "backup_cancelled", R"("<b>A</b> & B")")})));
  auto sent = shown();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].summary, "<b>A</b> & B");
  EXPECT_EQ(sent[0].body, "Backup cancelled.");
}

TEST_F(RecentActivityNotices, NoticesOffUseTheIdUp) {
  ASSERT_TRUE(call("[]"));
  notices_enabled(false);
  const std::string entries = list({entry("b1", "backup_completed", "null")});
  ASSERT_TRUE(call(entries));
  EXPECT_EQ(settings_reads(), 1);
  notices_enabled(true);
  ASSERT_TRUE(call(entries));
  EXPECT_TRUE(shown().empty());
  EXPECT_EQ(settings_reads(), 1);
}

TEST_F(RecentActivityNotices, NothingToAnnounceAsksNoSettings) {
  ASSERT_TRUE(call("[]"));
  ASSERT_TRUE(call(list({entry("c1", "backup_set_created", R"("Documents")"), entry("c2", "backup_started", "null")})));
  EXPECT_EQ(settings_reads(), 0);
  EXPECT_TRUE(shown().empty());
}

TEST_F(RecentActivityNotices, FailedSettingsReadDropsTheNoticesForGood) {
  ASSERT_TRUE(call("[]"));
  fake.script("GET /api/settings", Scripted{500, ""});
  const std::string entries = list({entry("d1", "backup_failed", R"("Documents")")});
  auto failed = call(entries);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), R"({"code":"request_failed","message":"","status":500})");
  notices_enabled(true);
  auto next = call(entries);
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(shown().empty());
}

TEST_F(RecentActivityNotices, BadSkippedCountFailsOneCall) {
  ASSERT_TRUE(call("[]"));
  const std::string entries = list({entry("e1", "backup_completed", R"("Documents")", R"({"skipped":"-1"})")});
  auto failed = call(entries);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "activity e1 has invalid skipped param -1: invalid digit found in string");
  EXPECT_TRUE(call(entries));
  EXPECT_TRUE(shown().empty());
}

TEST_F(RecentActivityNotices, RefusedNoticeIsOneLineOnStandardError) {
  ASSERT_TRUE(call("[]"));
  NotificationBus::instance().replace_method(
      "Notify", "susssasa{sv}i", "u",
      "raise dbus.exceptions.DBusException('server busy', name='org.freedesktop.DBus.Error.Failed')");
  ::testing::internal::CaptureStderr();
  auto answered = call(list({entry("f1", "backup_cancelled", R"("A")"), entry("f2", "backup_cancelled", R"("B")")}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_THAT(*answered, HasSubstr(R"("id":"f2")"));
  // Both notices were tried, each refusal one line.
  EXPECT_EQ(shown().size(), 2u);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_THAT(err, HasSubstr("Could not show notification: "));
  EXPECT_THAT(err, HasSubstr("server busy"));
}

}  // namespace
}  // namespace ormavel::ui
