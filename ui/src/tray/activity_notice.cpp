/*
 * Turns a backup activity into a desktop notice. notify_activity picks the body from the activity
 * type and error code, in the shell language, and titles it with the backup set's name; any other
 * type gives no notice. For a completed backup, completed_body takes the skipped count from the
 * params map or, for entries without params, from the end of the stored message.
 * backup_completed_text then formats the result.
 */
#include "tray/activity_notice.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

#include <fmt/core.h>

namespace ormavel::ui {
namespace {

// Every table is sk, cs, en.
using Texts = std::array<std::string_view, 3>;

constexpr Texts kStorageFull = {
    "Vaše úložisko je plné. Uvoľnite miesto alebo zvoľte väčší plán a skúste to znova.",
    "Vaše úložiště je plné. Uvolněte místo nebo zvolte větší plán a zkuste to znovu.",
    "Your storage is full. Free some space or choose a larger plan, then try again.",
};
constexpr Texts kBackupFailed = {
    "Zálohu sa nepodarilo dokončiť. Otvorte aplikáciu Ormavel, skontrolujte aktivitu a skúste to znova.",
    "Zálohu se nepodařilo dokončit. Otevřete aplikaci Ormavel, zkontrolujte aktivitu a zkuste to znovu.",
    "Backup could not be completed. Open Ormavel to review the activity and try again.",
};
constexpr Texts kBackupCancelled = {"Záloha bola zrušená.", "Záloha byla zrušena.", "Backup cancelled."};
constexpr Texts kBackupCompleted = {"Záloha bola dokončená.", "Záloha byla dokončena.", "Backup completed."};
constexpr Texts kBackupCompletedSkipped = {
    "Záloha bola dokončená. Vynechané súbory (používané alebo nečitateľné): {}.",
    "Záloha byla dokončena. Vynechané soubory (používané nebo nečitelné): {}.",
    "Backup completed. Skipped {} files that were in use or unreadable.",
};

constexpr std::string_view kProductName = "Ormavel";
constexpr std::string_view kOldSkippedEnding = " files in use or unreadable were skipped)";

// Any language other than Slovak or Czech gets English.
std::string_view pick(const Texts& texts, ShellLanguage language) {
  switch (language) {
    case ShellLanguage::slovak: return texts[0];
    case ShellLanguage::czech: return texts[1];
    default: return texts[2];
  }
}

// Decimal digits after at most one "+"; the reasons say what broke.
std::expected<std::uint64_t, std::string> parse_count(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  // One leading "+" is accepted; "+" alone or "++5" fails the digit check.
  const std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  const bool all_digits =
      !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!all_digits) return std::unexpected(std::string("invalid digit found in string"));
  std::uint64_t value = 0;
  // After the digit check, overflow is the only failure left: "18446744073709551616" is out of
  // range.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return std::unexpected(std::string("number too large to fit in target type"));
  return value;
}

// The count of an older entry, read from "... ({n} files in use or unreadable were skipped)".
std::optional<std::uint64_t> count_from_message(std::string_view message) {
  if (!message.ends_with(kOldSkippedEnding)) return std::nullopt;
  // Example: "Backup done (3 files in use or unreadable were skipped)" leaves the head "Backup
  // done (3", and rfind finds the "(" before "3". Any other text between "(" and the digits makes
  // the parse fail and gives none.
  const std::string_view head = message.substr(0, message.size() - kOldSkippedEnding.size());
  const auto open = head.rfind('(');
  if (open == std::string_view::npos) return std::nullopt;
  auto count = parse_count(head.substr(open + 1));
  if (!count) return std::nullopt;
  return *count;
}

std::expected<std::string, std::string> completed_body(const Activity& activity, ShellLanguage language) {
  // Without params the message is the only source; a count found there, even 0, selects the
  // skipped wording.
  if (!activity.params) {
    const auto count = count_from_message(activity.message);
    return backup_completed_text(language, count.has_value(), count.value_or(0));
  }
  const auto skipped = activity.params->find("skipped");
  // With params present, a missing or malformed "skipped" is an error and does not fall back to
  // the message.
  if (skipped == activity.params->end()) {
    return std::unexpected(fmt::format("activity {} has no skipped param", activity.id));
  }
  auto count = parse_count(skipped->second);
  if (!count) {
    return std::unexpected(
        fmt::format("activity {} has invalid skipped param {}: {}", activity.id, skipped->second, count.error()));
  }
  // A zero count from params gives the plain completed text.
  return backup_completed_text(language, *count != 0, *count);
}

}  // namespace

std::string backup_completed_text(ShellLanguage language, bool has_count, std::uint64_t count) {
  if (!has_count) return std::string(pick(kBackupCompleted, language));
  // The template is chosen at run time, so it must be wrapped in fmt::runtime instead of being
  // checked at compile time.
  return fmt::format(fmt::runtime(pick(kBackupCompletedSkipped, language)), count);
}

std::expected<std::optional<Notice>, std::string> notify_activity(const Activity& activity, ShellLanguage language) {
  std::string body;
  // quota_exceeded gets the storage-full text; any other error code gets the general failure text.
  if (activity.activity_type == "backup_failed") {
    body = activity.error_code == "quota_exceeded" ? pick(kStorageFull, language) : pick(kBackupFailed, language);
  } else if (activity.activity_type == "backup_cancelled") {
    body = pick(kBackupCancelled, language);
  } else if (activity.activity_type == "backup_completed") {
    auto completed = completed_body(activity, language);
    if (!completed) return std::unexpected(std::move(completed.error()));
    body = std::move(*completed);
  } else {
    return std::nullopt;
  }
  // The title falls back to the product name when the activity names no backup set.
  return Notice{activity.backup_set_name.value_or(std::string(kProductName)), std::move(body)};
}

}  // namespace ormavel::ui
