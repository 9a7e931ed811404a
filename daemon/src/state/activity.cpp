// Activity recording: newest first, at most 100 records, saved whole to the
// active profile's log while the write lock is held.
#include <algorithm>

#include "ormavel/core/log_seam.h"
#include "ormavel/core/random.h"
#include "state/app_state.h"

namespace ormavel::daemon::state {

namespace {
// Records are inserted at the front and then truncated, so the 101st record drops the oldest one.
constexpr std::size_t kMaxActivities = 100;
}

void AppState::record_activity(ActivityType type, std::string message, const Params& params,
                               std::optional<std::string> backup_set_name) const {
  record_activity_with_code(type, std::move(message), params, std::move(backup_set_name), std::nullopt);
}

void AppState::record_activity_with_code(ActivityType type, std::string message, const Params& params,
                                         std::optional<std::string> backup_set_name,
                                         std::optional<std::string> error_code) const {
  // While this guard holds the transition lock, announce queues the Activities change until the
  // guard releases the lock.
  auto transition = lock_transitions();
  append_activity(type, std::move(message), params, std::move(backup_set_name), std::move(error_code));
}

void AppState::record_activity_while_locked(ActivityType type, std::string message, const Params& params,
                                            std::optional<std::string> backup_set_name) const {
  record_activity_while_locked_with_code(type, std::move(message), params, std::move(backup_set_name),
                                         std::nullopt);
}

void AppState::record_activity_while_locked_with_code(ActivityType type, std::string message,
                                                      const Params& params,
                                                      std::optional<std::string> backup_set_name,
                                                      std::optional<std::string> error_code) const {
  // This is for callers already inside a transition. The change it announces waits for their guard
  // to unlock.
  require_held(LockRank::Transition);
  append_activity(type, std::move(message), params, std::move(backup_set_name), std::move(error_code));
}

void AppState::append_activity(ActivityType type, std::string message, const Params& params,
                               std::optional<std::string> backup_set_name,
                               std::optional<std::string> error_code) const {
  StateFields& f = *fields_;
  {
    std::unique_lock lock(f.activities.mutex);
    // Params are copied into a std::map, so keys end up sorted and a repeated key keeps its last
    // value.
    std::map<std::string, std::string> map;
    for (const auto& [key, value] : params) map[key] = value;
    ActivityRecord record{.id = core::uuid_v4(),
                          .activity_type = std::string(store::activity_type_name(type)),
                          .message = std::move(message),
                          .params = std::move(map),
                          .timestamp = rfc3339_utc(f.options.clock->wall_now()),
                          .backup_set_name = std::move(backup_set_name),
                          .error_code = std::move(error_code)};
    auto& list = f.activities.value;
    list.insert(list.begin(), std::move(record));
    // The list is trimmed in memory first, so the file is always saved with at most 100 records.
    if (list.size() > kMaxActivities) list.resize(kMaxActivities);
    auto profile = active_profile_dir();
    // Without an active profile, the new record stays in memory only, and the early return also
    // skips the announcement.
    if (!profile) {
      core::log_line(core::LogLevel::Warn, store::kStateLogTarget,
                     "Refusing to persist activity without a subscriber binding");
      return;
    }
    // A failed save is only logged; the in-memory list keeps the new record either way.
    if (auto saved = store::save_activities(f.config, profile, list); !saved) {
      core::log_line(core::LogLevel::Error, store::kStateLogTarget,
                     "Failed to save activities: " + saved.error().message());
    }
  }
  // The change is announced after the mutex is released, so a subscriber that reads the activities
  // does not wait on this writer.
  announce(StateChange::Activities);
}

// This keeps skipped unchanged runs from piling up. If the plan's newest record is a
// backup_skipped with reason "unchanged", that record is removed before the new one is appended,
// and the removal is saved with it.
void AppState::record_skip_replacing_unchanged(ActivityType type, std::string message, const Params& params,
                                               std::optional<std::string> backup_set_name) const {
  {
    std::unique_lock lock(fields_->activities.mutex);
    auto& list = fields_->activities.value;
    // This finds the newest record carrying this plan name. When either the record or the argument
    // has no plan name, nothing matches and nothing is removed.
    auto newest = std::find_if(list.begin(), list.end(), [&](const ActivityRecord& r) {
      return r.backup_set_name && backup_set_name && *r.backup_set_name == *backup_set_name;
    });
    if (newest != list.end() && newest->activity_type == "backup_skipped" && newest->params) {
      auto reason = newest->params->find("reason");
      if (reason != newest->params->end() && reason->second == "unchanged") list.erase(newest);
    }
  }
  append_activity(type, std::move(message), params, std::move(backup_set_name), std::nullopt);
}

std::vector<ActivityRecord> AppState::newest_activities(std::size_t count) const {
  std::shared_lock lock(fields_->activities.mutex);
  const auto& list = fields_->activities.value;
  // The count is clamped to the list size, so 0 gives an empty vector and a larger count gives the
  // whole list.
  return {list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min(count, list.size()))};
}

}  // namespace ormavel::daemon::state
