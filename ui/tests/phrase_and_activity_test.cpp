/*
 * Checks the recovery-phrase commands and the recent-activity command against a scripted fake
 * daemon, through an invoke harness. The first test feeds import and export a range of bad
 * replies: rejected, malformed, wrongly typed, unanswered and ill-shaped arguments. For every one
 * it requires that neither the returned error, stderr nor any captured log line holds a word of
 * the phrase. The second test swaps the activity notice maker for a recording lambda. It then
 * steps the command through a first listing, new entries, a settings reply that turns notices off,
 * and a failing notice, relying on seen-activity state that persists between calls. A third test
 * pins how an unknown shell language value reads back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/activity_notices.h"
#include "commands/shell_language.h"
#include "fake_daemon.h"
#include "log_capture.h"

namespace ormavel::ui {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeDaemon;
using testing::InvokeHarness;
using testing::Scripted;

// Six distinct words, so a leak shows up when searching for any single one of them; the checks
// below probe the first, third and last.
constexpr std::string_view kPhrase = "zebra quartz lantern orbit velvet mango";

TEST(RecoveryPhrase, NoErrorTextOrLogLineCarriesThePhrase) {
  // Well-formed import arguments with the phrase as a string; most cases reuse them so that only
  // the daemon's reply varies.
  const std::string args = R"({"phrase":")" + std::string(kPhrase) + R"("})";
  struct Case {
    std::string_view command;
    std::string args;
    // The fake daemon's reply; with never_answer the request goes unanswered, and that case
    // expects a request_uncertain error.
    Scripted answer;
    // Exact expected error text; left empty where only the failure and the absence of phrase words
    // are checked, as for the unparsable bodies and the array-shaped phrase argument.
    std::string_view error;
  } cases[] = {
      {"import_recovery_phrase", args, {.status = 400, .body = R"({"error":"Invalid recovery phrase"})"},
       R"({"code":"request_failed","message":"Invalid recovery phrase","status":400})"},
      {"import_recovery_phrase", args, {.body = R"({"key_id":5})"}, "Invalid response format"},
      {"import_recovery_phrase", args, {.body = R"({"key_id":null})"}, "Invalid response format"},
      {"import_recovery_phrase", args, {.body = "not json"}, ""},
      {"import_recovery_phrase", args, {.never_answer = true}, R"({"code":"request_uncertain"})"},
      {"import_recovery_phrase", R"({"phrase":[")" + std::string(kPhrase) + R"("]})", {}, ""},
      {"export_recovery_phrase", "{}", {.body = R"({"words":")" + std::string(kPhrase) + R"("})"},
       "Invalid response format"},
      {"export_recovery_phrase", "{}", {.body = R"({"Words":[")" + std::string(kPhrase) + R"("]})"},
       "Invalid response format"},
      {"export_recovery_phrase", "{}", {.body = "[\"" + std::string(kPhrase) + "\"]"}, "Invalid response format"},
      {"export_recovery_phrase", "{}", {.body = "{\"words\":[\"" + std::string(kPhrase) + "\"] trailing"}, ""},
  };
  // Log lines and stderr are captured across all cases, so the single checks after the loop cover
  // output from every case.
  LogCapture logs;
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.answer.body);
    // A fresh daemon and harness per case keep one case's scripted reply from being seen by the
    // next.
    FakeDaemon daemon;
    // Import posts to the recovery-phrase route and export reads it with GET; only the route
    // matching the command is scripted.
    daemon.script(c.command == "import_recovery_phrase" ? "POST /api/recovery-phrase" : "GET /api/recovery-phrase",
                  c.answer);
    InvokeHarness harness(daemon.base(), testing::short_client());
    harness.daemon.set_active_base(daemon.base());
    auto outcome = harness.invoke(c.command, c.args);
    // The outer value says the command was handled; the inner one must be a failure in every case,
    // so error() is valid on the lines below.
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    if (!c.error.empty()) {
      EXPECT_EQ(outcome->error(), c.error);
    }
    // Checked even where the exact text is not pinned, so an error built from a body that holds
    // the phrase would still be caught.
    for (std::string_view word : {"zebra", "lantern", "mango"}) EXPECT_THAT(outcome->error(), Not(HasSubstr(word)));
  }
  // Ends the stderr capture begun before the loop.
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(stderr_text, Not(HasSubstr("zebra")));
  for (const auto& line : logs.lines()) EXPECT_THAT(line, Not(HasSubstr("zebra")));
}

TEST(RecentActivity, FirstCallRecordsLaterCallsNotifyNewOnes) {
  // The seen-activity memory outlives a single call, so it is cleared here and again at the end to
  // keep other tests independent.
  reset_seen_activity_for_tests();
  std::vector<std::string> made_for;
  // Records each activity id with the numeric value of the language it was asked for. It then
  // returns an error for broken, no notice for quiet, and a titled notice otherwise.
  set_activity_notice_maker([&](const Activity& activity, ShellLanguage language)
                                -> std::expected<std::optional<Notice>, std::string> {
    made_for.push_back(activity.id + "/" + std::to_string(static_cast<int>(language)));
    if (activity.activity_type == "broken") return std::unexpected(std::string("no text for broken"));
    if (activity.activity_type == "quiet") return std::optional<Notice>{};
    return std::optional<Notice>{Notice{"Ormavel \xe2\x80\x93 " + activity.id, activity.message}};
  });
  // Builds one activity object whose message is "m" followed by the id, which the listed output
  // below echoes back.
  const auto entry = [](std::string id, std::string type) {
    return R"({"id":")" + id + R"(","activity_type":")" + type + R"(","message":"m)" + id + R"(","timestamp":"t"})";
  };
  FakeDaemon daemon;
  InvokeHarness harness(daemon.base());
  harness.daemon.set_active_base(daemon.base());
  set_current_shell_language(ShellLanguage::czech);

  // First call: entry 1 is only recorded as seen, so the maker is never asked.
  daemon.script("GET /api/activity?limit=10", Scripted{.body = "[" + entry("1", "done") + "]"});
  ASSERT_TRUE(harness.invoke("get_recent_activity", R"({"limit":10})")->has_value());
  EXPECT_TRUE(made_for.empty());

  daemon.script("GET /api/activity?limit=10",
                Scripted{.body = "[" + entry("3", "done") + "," + entry("2", "quiet") + "," + entry("1", "done") + "]"});
  daemon.script("GET /api/settings", Scripted{.body = R"({"notifications_enabled":true})"});
  auto listed = harness.invoke("get_recent_activity", R"({"limit":10})");
  ASSERT_TRUE(listed && *listed);
  // The list is written back re-serialised, with backup_set_name added as null to each entry.
  EXPECT_EQ(**listed, "[" + std::string(R"({"id":"3","activity_type":"done","message":"m3","timestamp":"t","backup_set_name":null},)") +
                          R"({"id":"2","activity_type":"quiet","message":"m2","timestamp":"t","backup_set_name":null},)" +
                          R"({"id":"1","activity_type":"done","message":"m1","timestamp":"t","backup_set_name":null}])");
  // The maker ran for 3 then 2 in list order, each tagged 1 for Czech; only 3 produced a notice,
  // because quiet returned none.
  EXPECT_THAT(made_for, ::testing::ElementsAre("3/1", "2/1"));
  ASSERT_EQ(harness.notifier.shown.size(), 1u);
  EXPECT_EQ(harness.notifier.shown[0].first, "Ormavel \xe2\x80\x93 3");

  // Notices switched off: the list comes back, nothing is shown.
  daemon.script("GET /api/activity?limit=10", Scripted{.body = "[" + entry("4", "done") + "]"});
  // The flag is the string "true", not a boolean; the call still succeeds and the shown count
  // stays at 1, so this reply leaves notices off.
  daemon.script("GET /api/settings", Scripted{.body = R"({"notifications_enabled":"true"})"});
  ASSERT_TRUE(harness.invoke("get_recent_activity", R"({"limit":10})")->has_value());
  EXPECT_EQ(harness.notifier.shown.size(), 1u);

  // A failing notice ends the call with its text.
  daemon.script("GET /api/activity?limit=10", Scripted{.body = "[" + entry("5", "broken") + "]"});
  // Entry 5 is new, so the maker runs, and its error becomes the whole call's error instead of
  // being skipped.
  EXPECT_EQ(harness.invoke("get_recent_activity", R"({"limit":10})")->error(), "no text for broken");

  // Restores the default maker and language that other tests rely on.
  set_activity_notice_maker({});
  set_current_shell_language(ShellLanguage::english);
  reset_seen_activity_for_tests();
}

TEST(ShellLanguage, OtherBytesReadAsEnglish) {
  // 7 is not one of the enumerators; reading it back gives english rather than the raw value.
  set_current_shell_language(static_cast<ShellLanguage>(7));
  EXPECT_EQ(current_shell_language(), ShellLanguage::english);
  // A valid non-English value is kept, so the fallback applies only to unknown values.
  set_current_shell_language(ShellLanguage::slovak);
  EXPECT_EQ(current_shell_language(), ShellLanguage::slovak);
  set_current_shell_language(ShellLanguage::english);
}

}  // namespace
}  // namespace ormavel::ui
