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

// <data>/subscribers/<profile>/backup_sets.json, or <data>/backup_sets.json
// without a profile. Touches no file.
std::expected<std::filesystem::path, StateError> backup_sets_path(const Config& config,
                                                                  const std::optional<std::string>& profile);

}  // namespace ormavel::daemon::store
