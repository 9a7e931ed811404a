/*
 * Keeps the activity ids seen in this run in one process-wide set, guarded by a single mutex that
 * also guards the installed notice maker. The first call of notices_for_new_activity only fills
 * the set. Each later call inserts every id and asks the maker for a notice only when the insert
 * is new. Resetting empties the optional, so the next call behaves as a first call again.
 */
#include "commands/activity_notices.h"

#include <mutex>
#include <unordered_set>

namespace ormavel::ui {
namespace {

std::mutex mutex;
std::optional<std::unordered_set<std::string>> seen_activity_ids;
NoticeMaker notice_maker;

}  // namespace

void set_activity_notice_maker(NoticeMaker maker) {
  std::lock_guard lock(mutex);
  notice_maker = std::move(maker);
}

std::expected<std::vector<Notice>, std::string> notices_for_new_activity(const std::vector<Activity>& list,
                                                                         ShellLanguage language) {
  std::lock_guard lock(mutex);
  std::vector<Notice> notices;
  if (!seen_activity_ids) {
    seen_activity_ids.emplace(list.size());
    for (const auto& entry : list) seen_activity_ids->insert(entry.id);
    return notices;
  }
  for (const auto& entry : list) {
    // An id is marked seen before the maker runs. With no maker installed, or when the maker
    // fails, that activity never raises a notice later. On a failure, the entries after it in the
    // list are not yet recorded.
    if (!seen_activity_ids->insert(entry.id).second) continue;
    if (!notice_maker) continue;
    auto notice = notice_maker(entry, language);
    if (!notice) return std::unexpected(std::move(notice.error()));
    if (*notice) notices.push_back(std::move(**notice));
  }
  return notices;
}

void reset_seen_activity_for_tests() {
  std::lock_guard lock(mutex);
  seen_activity_ids.reset();
}

}  // namespace ormavel::ui
