// The activity log of a subscriber profile, `activities.json` in its folder
// (or the older layout's file at the root without a profile). The file
// functions keep the list exactly as given: ordering, the cap of 100 and the
// records' ids and times belong to the recorder. No locks of their own.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ormavel/core/json/record.h"
#include "store/state_error.h"
#include "store/store_config.h"

namespace ormavel::daemon::store {

enum class ActivityType {
  BackupStarted,
  BackupCompleted,
  BackupFailed,
  BackupCancelled,
  BackupSkipped,
  BackupWaitingForConnection,
  BackupSetCreated,
  BackupSetUpdated,
  BackupSetPaused,
  BackupSetResumed,
  BackupSetDeleted,
  BackupSetRemovedLocally,
  SnapshotDeleted,
  RestoreStarted,
  RestoreCompleted,
  RestoreFailed,
  RestoreCancelled,
  RestoreNotStarted,
  RestoreUnsupportedEntry,
  RecoveryPhraseExported,
  SettingsUpdated,
};

// The snake_case name a record stores, e.g. "backup_waiting_for_connection".
std::string_view activity_type_name(ActivityType type);

struct ActivityRecord {
  std::string id;
  std::string activity_type;
  std::string message;
  std::optional<std::map<std::string, std::string>> params;
  std::string timestamp;
  std::optional<std::string> backup_set_name;
  std::optional<std::string> error_code;
  bool operator==(const ActivityRecord&) const = default;
};

// The body of `activities.json`, newest record first.
struct ActivitiesStore {
  std::vector<ActivityRecord> activities;
};

constexpr auto json_record(std::type_identity<ActivityRecord>) {
  using R = ActivityRecord;
  using core::json::field;
  return core::json::record<R>(
      "ActivityRecord", field("id", &R::id), field("activity_type", &R::activity_type),
      field("message", &R::message), field("params", &R::params, {.omit_if_none = true}),
      field("timestamp", &R::timestamp), field("backup_set_name", &R::backup_set_name),
      field("error_code", &R::error_code, {.defaulted = true, .omit_if_none = true}));
}

constexpr auto json_record(std::type_identity<ActivitiesStore>) {
  return core::json::record<ActivitiesStore>(
      "ActivitiesStore", core::json::field("activities", &ActivitiesStore::activities));
}

[[nodiscard]] std::expected<std::filesystem::path, StateError> activities_path(
    const Config& config, const std::optional<std::string>& profile);

// The records in file order; an absent file gives none. Never changes a file.
[[nodiscard]] std::expected<std::vector<ActivityRecord>, StateError> load_activities(
    const Config& config, const std::optional<std::string>& profile);

// Writes `records` in the given order, whole.
[[nodiscard]] std::expected<void, IoError> save_activities(const Config& config,
                                                           const std::optional<std::string>& profile,
                                                           const std::vector<ActivityRecord>& records);

}  // namespace ormavel::daemon::store
