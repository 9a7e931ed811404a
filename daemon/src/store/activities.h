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

std::expected<std::filesystem::path, StateError> activities_path(const Config& config,
                                                                 const std::optional<std::string>& profile);

}  // namespace ormavel::daemon::store
