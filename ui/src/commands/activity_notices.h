// The new-activity notices of get_recent_activity: the ids seen in this run and the
// hook that turns one new activity into a notice (the tray installs its texts).
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "commands/shell_language.h"
#include "records/activity.h"

namespace ormavel::ui {

struct Notice {
  std::string title;
  std::string body;
};

// No notice, a notice, or a failure text that ends the command.
using NoticeMaker =
    std::function<std::expected<std::optional<Notice>, std::string>(const Activity&, ShellLanguage)>;

// Until one is installed, activities raise no notice. Install before the first command.
void set_activity_notice_maker(NoticeMaker maker);

// Records the ids of `list` as seen and answers the notices of the new ones, in list
// order; the first call of the run only records.
std::expected<std::vector<Notice>, std::string> notices_for_new_activity(const std::vector<Activity>& list,
                                                                         ShellLanguage language);
// Tests only: forgets the seen ids, as at the start of a run.
void reset_seen_activity_for_tests();

}  // namespace ormavel::ui
