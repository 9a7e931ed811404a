/*
 * Activity types are mapped to their names, and a profile's activity list is loaded from and saved
 * to activities.json in that profile's directory. When the record-file loader finds no record, the
 * list loads as empty.
 */
#include "store/activities.h"

#include "store/layout.h"
#include "store/record_file.h"

namespace ormavel::daemon::store {
namespace {

// Each name sits at its ActivityType's numeric value, so a new type needs its name at the same
// position.
constexpr std::array<std::string_view, 21> kActivityTypeNames = {
    "backup_started",
    "backup_completed",
    "backup_failed",
    "backup_cancelled",
    "backup_skipped",
    "backup_waiting_for_connection",
    "backup_set_created",
    "backup_set_updated",
    "backup_set_paused",
    "backup_set_resumed",
    "backup_set_deleted",
    "backup_set_removed_locally",
    "snapshot_deleted",
    "restore_started",
    "restore_completed",
    "restore_failed",
    "restore_cancelled",
    "restore_not_started",
    "restore_unsupported_entry",
    "recovery_phrase_exported",
    "settings_updated",
};

}  // namespace

std::string_view activity_type_name(ActivityType type) {
  return kActivityTypeNames[static_cast<std::size_t>(type)];
}

std::expected<std::filesystem::path, StateError> activities_path(const Config& config,
                                                                 const std::optional<std::string>& profile) {
  return profile_file_path(config, profile, "activities.json");
}

std::expected<std::vector<ActivityRecord>, StateError> load_activities(
    const Config& config, const std::optional<std::string>& profile) {
  auto path = activities_path(config, profile);
  if (!path) return std::unexpected(path.error());
  auto store = load_record_file<ActivitiesStore>(*path);
  if (!store) return std::unexpected(store.error());
  // No stored record gives an empty list rather than an error.
  if (!*store) return std::vector<ActivityRecord>();
  return std::move((*store)->activities);
}

std::expected<void, IoError> save_activities(const Config& config, const std::optional<std::string>& profile,
                                             const std::vector<ActivityRecord>& records) {
  // A failed path lookup goes straight into save_record_file, which takes the expected path as it
  // is.
  return save_record_file(activities_path(config, profile), ActivitiesStore{records});
}

}  // namespace ormavel::daemon::store
