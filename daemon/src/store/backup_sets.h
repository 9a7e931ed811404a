// The backup-plan registry of a subscriber profile: `backup_sets.json` in
// the profile's folder (or, without a profile, the older layout's file at
// the data directory's root). A save keeps a previous copy of a readable
// registry and quarantines an unreadable one; it never overwrites an
// unreadable registry for which no previous copy exists. Plain blocking file
// functions without locks: callers serialise saves of one registry.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ormavel/core/api/retention_policy.h"
#include "ormavel/core/json/record.h"
#include "store/state_error.h"
#include "store/store_config.h"

namespace ormavel::daemon::store {

struct OrgPolicyPathData {
  std::string path;
  bool backup_if_exists = false;
  bool operator==(const OrgPolicyPathData&) const = default;
};

// One backup plan; the field order is the key order of the file.
struct BackupSetData {
  std::string id;
  std::optional<std::string> remote_backup_set_id;
  std::string name;
  std::vector<std::string> paths;
  std::vector<std::string> exclude_patterns;
  std::string schedule_type;
  std::optional<std::uint32_t> schedule_interval_minutes;
  std::optional<std::string> schedule_time;
  bool run_missed_schedule = false;
  std::optional<std::string> last_scheduled_run_at;
  std::uint32_t retention_days = 0;
  std::optional<std::string> last_backup;
  std::string status;
  bool paused = false;
  std::uint64_t total_size = 0;
  std::uint64_t file_count = 0;
  std::optional<std::string> last_manifest_hash;
  std::optional<std::string> org_policy_id;
  std::optional<std::uint32_t> org_policy_version;
  bool is_org_mandated = false;
  std::vector<OrgPolicyPathData> org_policy_paths;
  std::optional<core::api::RetentionPolicy> org_policy_retention;
  bool org_policy_retention_overridden = false;
  bool operator==(const BackupSetData&) const = default;
};

// The body of `backup_sets.json`.
struct BackupSetsStore {
  std::vector<BackupSetData> backup_sets;
};

constexpr auto json_record(std::type_identity<OrgPolicyPathData>) {
  using R = OrgPolicyPathData;
  return core::json::record<R>("OrgPolicyPathData", core::json::field("path", &R::path),
                               core::json::field("backup_if_exists", &R::backup_if_exists));
}

constexpr auto json_record(std::type_identity<BackupSetData>) {
  using R = BackupSetData;
  using core::json::field;
  constexpr core::json::FieldOptions dflt{.defaulted = true};
  return core::json::record<R>(
      "BackupSetData", field("id", &R::id), field("remote_backup_set_id", &R::remote_backup_set_id),
      field("name", &R::name), field("paths", &R::paths), field("exclude_patterns", &R::exclude_patterns),
      field("schedule_type", &R::schedule_type),
      field("schedule_interval_minutes", &R::schedule_interval_minutes),
      field("schedule_time", &R::schedule_time), field("run_missed_schedule", &R::run_missed_schedule, dflt),
      field("last_scheduled_run_at", &R::last_scheduled_run_at), field("retention_days", &R::retention_days),
      field("last_backup", &R::last_backup), field("status", &R::status), field("paused", &R::paused, dflt),
      field("total_size", &R::total_size), field("file_count", &R::file_count),
      field("last_manifest_hash", &R::last_manifest_hash), field("org_policy_id", &R::org_policy_id),
      field("org_policy_version", &R::org_policy_version),
      field("is_org_mandated", &R::is_org_mandated, dflt),
      field("org_policy_paths", &R::org_policy_paths, dflt),
      field("org_policy_retention", &R::org_policy_retention),
      field("org_policy_retention_overridden", &R::org_policy_retention_overridden, dflt));
}

constexpr auto json_record(std::type_identity<BackupSetsStore>) {
  return core::json::record<BackupSetsStore>(
      "BackupSetsStore", core::json::field("backup_sets", &BackupSetsStore::backup_sets));
}

// <data>/subscribers/<profile>/backup_sets.json, or <data>/backup_sets.json
// without a profile. Touches no file.
[[nodiscard]] std::expected<std::filesystem::path, StateError> backup_sets_path(
    const Config& config, const std::optional<std::string>& profile);

// The plans in file order; an absent file gives none. A plan stored as
// "running" is returned as "error" (the file keeps its text). A plan whose id
// is not a single path component makes the file unreadable (`Parse`).
// Never changes a file.
[[nodiscard]] std::expected<std::vector<BackupSetData>, StateError> load_backup_sets(
    const Config& config, const std::optional<std::string>& profile);

// Replaces the registry with `plans`. A readable registry is first copied to
// "backup_sets.json.previous"; an unreadable one is copied to
// "backup_sets.json.damaged-<uuid>" and then replaced only when a previous
// copy exists, else the save fails with "Backup registry needs recovery
// before saving". After any failure the registry is unchanged.
[[nodiscard]] std::expected<void, IoError> save_backup_sets(const std::vector<BackupSetData>& plans,
                                                            const Config& config,
                                                            const std::optional<std::string>& profile);

}  // namespace ormavel::daemon::store
