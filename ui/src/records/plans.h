// Backup plan records: the daemon's plans, the plan form's create and change
// bodies, and the plans of the subscriber's other devices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "ormavel/core/json/record.h"

namespace ormavel::ui {

namespace json = core::json;

// A plan as the daemon reports it: the form fields plus id, status, paused, sizes and organisation
// policy data.
struct BackupSet {
  std::string id;
  std::string name;
  std::vector<std::string> paths;
  std::vector<std::string> exclude_patterns;
  std::string schedule_type;
  // Both schedule fields are optional; the record gives them no options.
  std::optional<std::uint32_t> schedule_interval_minutes;
  std::optional<std::string> schedule_time;
  bool run_missed_schedule = false;
  std::uint32_t retention_days = 0;
  std::optional<std::string> last_backup;
  std::string status;
  bool paused = false;
  // total_size and file_count are 64-bit, so large plans do not overflow.
  std::uint64_t total_size = 0;
  std::uint64_t file_count = 0;
  bool is_org_mandated = false;
  std::optional<std::string> org_policy_id;
  std::optional<std::uint32_t> org_policy_version;
};

// The body for creating a plan: the editable form fields without an id or any daemon-kept state.
struct CreateBackupSetData {
  std::string name;
  std::vector<std::string> paths;
  std::vector<std::string> exclude_patterns;
  std::string schedule_type;
  std::optional<std::uint32_t> schedule_interval_minutes;
  std::optional<std::string> schedule_time;
  bool run_missed_schedule = false;
  std::uint32_t retention_days = 0;
};

// The same fields as CreateBackupSetData plus the id of the plan to change.
struct UpdateBackupSetData {
  std::string id;
  std::string name;
  std::vector<std::string> paths;
  std::vector<std::string> exclude_patterns;
  std::string schedule_type;
  std::optional<std::uint32_t> schedule_interval_minutes;
  std::optional<std::string> schedule_time;
  bool run_missed_schedule = false;
  std::uint32_t retention_days = 0;
};

// A plan from another device of the subscriber. It carries a device name and has_key, but no
// schedule or size.
struct OtherDeviceSet {
  std::string id;
  std::string name;
  std::vector<std::string> paths;
  std::string device_name;
  std::optional<std::string> device_platform;
  std::optional<std::string> last_backup;
  bool has_key = false;
};

// paused and is_org_mandated are defaulted. The two org_policy fields are defaulted and omitted
// when none. Every other key carries no options.
inline auto json_record(std::type_identity<BackupSet>) {
  using T = BackupSet;
  return json::record<T>(
      "BackupSet", json::field("id", &T::id), json::field("name", &T::name), json::field("paths", &T::paths),
      json::field("exclude_patterns", &T::exclude_patterns), json::field("schedule_type", &T::schedule_type),
      json::field("schedule_interval_minutes", &T::schedule_interval_minutes),
      json::field("schedule_time", &T::schedule_time), json::field("run_missed_schedule", &T::run_missed_schedule),
      json::field("retention_days", &T::retention_days), json::field("last_backup", &T::last_backup),
      json::field("status", &T::status), json::field("paused", &T::paused, {.defaulted = true}),
      json::field("total_size", &T::total_size), json::field("file_count", &T::file_count),
      json::field("is_org_mandated", &T::is_org_mandated, {.defaulted = true}),
      json::field("org_policy_id", &T::org_policy_id, {.defaulted = true, .omit_if_none = true}),
      json::field("org_policy_version", &T::org_policy_version, {.defaulted = true, .omit_if_none = true}));
}

// Eight keys in the order of the struct, with no options and no id key.
inline auto json_record(std::type_identity<CreateBackupSetData>) {
  using T = CreateBackupSetData;
  return json::record<T>(
      "CreateBackupSetData", json::field("name", &T::name), json::field("paths", &T::paths),
      json::field("exclude_patterns", &T::exclude_patterns), json::field("schedule_type", &T::schedule_type),
      json::field("schedule_interval_minutes", &T::schedule_interval_minutes),
      json::field("schedule_time", &T::schedule_time), json::field("run_missed_schedule", &T::run_missed_schedule),
      json::field("retention_days", &T::retention_days));
}

// Like CreateBackupSetData's form, with "id" added first.
inline auto json_record(std::type_identity<UpdateBackupSetData>) {
  using T = UpdateBackupSetData;
  return json::record<T>(
      "UpdateBackupSetData", json::field("id", &T::id), json::field("name", &T::name),
      json::field("paths", &T::paths), json::field("exclude_patterns", &T::exclude_patterns),
      json::field("schedule_type", &T::schedule_type),
      json::field("schedule_interval_minutes", &T::schedule_interval_minutes),
      json::field("schedule_time", &T::schedule_time), json::field("run_missed_schedule", &T::run_missed_schedule),
      json::field("retention_days", &T::retention_days));
}

// None of the seven keys carries options, so the optional members have no defaulted or
// omit_if_none setting.
inline auto json_record(std::type_identity<OtherDeviceSet>) {
  using T = OtherDeviceSet;
  return json::record<T>("OtherDeviceSet", json::field("id", &T::id), json::field("name", &T::name),
                         json::field("paths", &T::paths), json::field("device_name", &T::device_name),
                         json::field("device_platform", &T::device_platform),
                         json::field("last_backup", &T::last_backup), json::field("has_key", &T::has_key));
}

}  // namespace ormavel::ui
