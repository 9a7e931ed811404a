/*
 * Checks `notify_activity`, which turns an `Activity` into an optional `Notice` for a shell
 * language, and `backup_completed_text`. Only backup_completed, backup_failed and backup_cancelled
 * give a notice, and the type is matched case-sensitively. The title is the backup set name, and
 * the application name is used only when the name is absent. The completed text adds a skipped
 * count taken from the "skipped" param, or, when no params were set, from an older message form.
 * Failed notices have their own text for quota_exceeded, and a language value outside the three
 * known ones falls back to English.
 */
#include "tray/activity_notice.h"

#include <gtest/gtest.h>

namespace ormavel::ui {

// Defined in the same namespace as `Notice` so `EXPECT_EQ` on `std::optional<Notice>` finds it
// through argument-dependent lookup.
bool operator==(const Notice& a, const Notice& b) { return a.title == b.title && a.body == b.body; }

namespace {

constexpr auto sk = ShellLanguage::slovak;
constexpr auto cs = ShellLanguage::czech;
constexpr auto en = ShellLanguage::english;

// The fixed id "act-7" is what the error messages quote; passing `std::nullopt` or "" as the plan
// tests the title fallback.
Activity activity(std::string type, std::optional<std::string> plan = "Documents") {
  Activity a;
  a.id = "act-7";
  a.activity_type = std::move(type);
  a.message = "Backup completed";
  a.timestamp = "2026-01-02T03:04:05Z";
  a.backup_set_name = std::move(plan);
  return a;
}

// These helpers take the activity by value and return the changed copy, so a case can wrap one
// builder call in another.
Activity with_params(Activity a, std::map<std::string, std::string> params) {
  a.params = std::move(params);
  return a;
}

Activity with_message(Activity a, std::string message) {
  a.message = std::move(message);
  return a;
}

Activity with_error(Activity a, std::string code) {
  a.error_code = std::move(code);
  return a;
}

// Params and the older message differ: "0" in params drops the skipped part, while "(0 files ...)"
// in a message keeps it. A message without the opening bracket, with only "-", or with 2^64 falls
// back to the plain text instead of failing. "+12" in params is shown as 12, and the largest
// 64-bit count is accepted.
TEST(NotifyActivity, BuildsTheNoticeOfEachFinishedBackup) {
  struct Case {
    const char* name;
    Activity input;
    ShellLanguage language;
    std::optional<Notice> notice;
  } cases[] = {
      {"completed, 0 skipped", with_params(activity("backup_completed"), {{"skipped", "0"}}), en,
       Notice{"Documents", "Backup completed."}},
      {"completed, 3 skipped, cs", with_params(activity("backup_completed"), {{"skipped", "3"}}), cs,
       Notice{"Documents", "Záloha byla dokončena. Vynechané soubory (používané nebo nečitelné): 3."}},
      {"completed, +12 skipped, sk", with_params(activity("backup_completed"), {{"skipped", "+12"}}), sk,
       Notice{"Documents", "Záloha bola dokončená. Vynechané súbory (používané alebo nečitateľné): 12."}},
      {"completed, max count", with_params(activity("backup_completed"), {{"skipped", "18446744073709551615"}}), en,
       Notice{"Documents", "Backup completed. Skipped 18446744073709551615 files that were in use or unreadable."}},
      {"older form, 2 skipped",
       with_message(activity("backup_completed"), "Backup completed (2 files in use or unreadable were skipped)"), en,
       Notice{"Documents", "Backup completed. Skipped 2 files that were in use or unreadable."}},
      {"older form, 0 skipped keeps the part",
       with_message(activity("backup_completed"), "Done (a) (0 files in use or unreadable were skipped)"), en,
       Notice{"Documents", "Backup completed. Skipped 0 files that were in use or unreadable."}},
      {"older form, no bracket", with_message(activity("backup_completed"), "2 files in use or unreadable were skipped)"),
       en, Notice{"Documents", "Backup completed."}},
      {"older form, sign only",
       with_message(activity("backup_completed"), "Done (- files in use or unreadable were skipped)"), cs,
       Notice{"Documents", "Záloha byla dokončena."}},
      {"older form, overflow",
       with_message(activity("backup_completed"), "Done (18446744073709551616 files in use or unreadable were skipped)"),
       sk, Notice{"Documents", "Záloha bola dokončená."}},
      {"older form, other message", activity("backup_completed"), en, Notice{"Documents", "Backup completed."}},
      {"failed, quota, sk", with_error(activity("backup_failed"), "quota_exceeded"), sk,
       Notice{"Documents", "Vaše úložisko je plné. Uvoľnite miesto alebo zvoľte väčší plán a skúste to znova."}},
      {"failed, quota, en", with_error(activity("backup_failed"), "quota_exceeded"), en,
       Notice{"Documents", "Your storage is full. Free some space or choose a larger plan, then try again."}},
      {"failed, other code, no plan", with_error(activity("backup_failed", std::nullopt), "subscription_required"), en,
       Notice{"Ormavel", "Backup could not be completed. Open Ormavel to review the activity and try again."}},
      {"failed, cs", activity("backup_failed"), cs,
       Notice{"Documents", "Zálohu se nepodařilo dokončit. Otevřete aplikaci Ormavel, zkontrolujte aktivitu a zkuste "
                           "to znovu."}},
      {"failed, sk", activity("backup_failed"), sk,
       Notice{"Documents", "Zálohu sa nepodarilo dokončiť. Otvorte aplikáciu Ormavel, skontrolujte aktivitu a skúste "
                           "to znova."}},
      {"cancelled, empty plan name is kept", activity("backup_cancelled", ""), en, Notice{"", "Backup cancelled."}},
      {"cancelled, sk", activity("backup_cancelled"), sk, Notice{"Documents", "Záloha bola zrušená."}},
      {"cancelled, cs", activity("backup_cancelled"), cs, Notice{"Documents", "Záloha byla zrušena."}},
      {"cancelled, other language byte", activity("backup_cancelled"), ShellLanguage{7},
       Notice{"Documents", "Backup cancelled."}},
      {"started: no notice", activity("backup_started"), en, std::nullopt},
      {"type compared exactly", activity("Backup_Completed"), en, std::nullopt},
  };
  // Every case here must succeed; `std::nullopt` is a success that shows no notice.
  for (const Case& c : cases) {
    auto result = notify_activity(c.input, c.language);
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    EXPECT_EQ(*result, c.notice) << c.name;
  }
}

// Once params are set, even to an empty map, a missing or unparsable "skipped" is an error naming
// the activity id and value. A minus, a lone plus, leading spaces and values over 64 bits are all
// refused.
TEST(NotifyActivity, RefusesACompletedRunWithoutAUsableSkippedCount) {
  struct Case {
    std::map<std::string, std::string> params;
    const char* error;
  } cases[] = {
      {{{"files", "2"}}, "activity act-7 has no skipped param"},
      {{}, "activity act-7 has no skipped param"},
      {{{"skipped", "-1"}}, "activity act-7 has invalid skipped param -1: invalid digit found in string"},
      {{{"skipped", ""}}, "activity act-7 has invalid skipped param : cannot parse integer from empty string"},
      {{{"skipped", "+"}}, "activity act-7 has invalid skipped param +: invalid digit found in string"},
      {{{"skipped", " 3"}}, "activity act-7 has invalid skipped param  3: invalid digit found in string"},
      {{{"skipped", "18446744073709551616"}},
       "activity act-7 has invalid skipped param 18446744073709551616: number too large to fit in target type"},
  };
  for (const Case& c : cases) {
    auto result = notify_activity(with_params(activity("backup_completed"), c.params), ShellLanguage::english);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
}

// The second argument alone decides whether the skipped part appears: 5 is ignored when it is
// false, and 0 is printed when it is true.
TEST(BackupCompletedText, HasTheSkippedPartOnlyWithACount) {
  EXPECT_EQ(backup_completed_text(en, false, 5), "Backup completed.");
  EXPECT_EQ(backup_completed_text(sk, true, 0),
            "Záloha bola dokončená. Vynechané súbory (používané alebo nečitateľné): 0.");
  EXPECT_EQ(backup_completed_text(cs, false, 0), "Záloha byla dokončena.");
}

}  // namespace
}  // namespace ormavel::ui
