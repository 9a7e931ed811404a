// The desktop notice that a finished, failed or cancelled backup deserves: its
// title and body in the shell language. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "commands/activity_notices.h"
#include "commands/shell_language.h"
#include "records/activity.h"

namespace ormavel::ui {

// The body of a completed run: the sentence alone, or with the skipped-files part
// carrying `count` when `has_count`.
std::string backup_completed_text(ShellLanguage language, bool has_count, std::uint64_t count);

// None for activities that raise no notice ("backup_completed", "backup_failed"
// and "backup_cancelled" do); an error text for a completed run whose "skipped"
// parameter is missing or not an unsigned decimal number. Fits `NoticeMaker`.
std::expected<std::optional<Notice>, std::string> notify_activity(const Activity& activity, ShellLanguage language);

}  // namespace ormavel::ui
