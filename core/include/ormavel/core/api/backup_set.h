// The cloud backup set: as the service returns it, and the bodies that create
// and change one. Schedule and retention ride inside (schedule.h,
// retention_policy.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "ormavel/core/api/retention_policy.h"
#include "ormavel/core/api/schedule.h"
#include "ormavel/core/api/wire.h"

namespace ormavel::core::api {

// `id` and `name` carry no option in this type's record; `hostname` and `platform` are marked
// wire::kOptional.
struct BackupSetDevice {
  std::string id;
  std::string name;
  std::optional<std::string> hostname;
  std::optional<std::string> platform;  // free text, passed on unchanged
};

struct BackupSetLastSnapshot {
  std::string id;
  // This member is marked wire::kDefault in its record, the same option the file's comments
  // describe as absent-to-empty with null refused.
  std::string status;  // absent: empty; null refused
  std::optional<std::string> start_time;
  std::optional<std::string> end_time;
};

// Only read. Times are kept as the text received.
struct BackupSet {
  // Only `id` and `name` carry no option in this type's record. Every other member is marked
  // wire::kOptional, wire::kDefault or wire::kNullAsDefault.
  std::string id;
  std::optional<std::string> device_id;
  std::string name;
  // The two lists use wire::kNullAsDefault, whereas `status` uses wire::kDefault. This difference
  // is why null is accepted here but refused for `status`.
  std::vector<std::string> paths;             // absent or null: empty
  std::vector<std::string> exclude_patterns;  // absent or null: empty
  std::optional<Schedule> schedule;
  std::optional<RetentionPolicy> retention;
  // Same wire::kDefault rule as BackupSetLastSnapshot::status.
  std::string status;  // absent: empty; null refused
  std::optional<std::string> last_snapshot_at;
  std::optional<BackupSetLastSnapshot> last_snapshot;
  std::optional<std::string> client_master_key_id;
  std::optional<std::string> org_policy_id;
  std::optional<std::uint32_t> org_policy_version;
  std::optional<BackupSetDevice> device;
};

struct EncryptionInfo {
  // The preset "v1" is sent unless the caller sets another scheme; the record adds no default of
  // its own.
  std::string scheme = "v1";
  std::string client_master_key_id;
};

// Write-only body. Only `retention`, `org_policy_id` and `org_policy_version` are marked
// wire::kOptional. `paths`, `exclude_patterns`, `schedule` and `encryption` carry no option, so
// they are always part of the record, even when a list is empty.
struct CreateRemoteBackupSet {
  std::string device_id;
  std::string name;
  std::vector<std::string> paths;
  std::vector<std::string> exclude_patterns;
  Schedule schedule;
  std::optional<RetentionPolicy> retention;
  EncryptionInfo encryption;
  std::optional<std::string> org_policy_id;
  std::optional<std::uint32_t> org_policy_version;
};

// Every field is left out when none; no field at all is written as {}.
struct UpdateRemoteBackupSet {
  std::optional<std::string> name;
  // Being std::optional, the lists keep two cases apart: none leaves the key out of the body,
  // while an engaged empty vector is still written as a key.
  std::optional<std::vector<std::string>> paths;
  std::optional<std::vector<std::string>> exclude_patterns;
  std::optional<Schedule> schedule;
  std::optional<RetentionPolicy> retention;
  std::optional<std::string> status;  // "active" or "paused"
  std::optional<std::string> org_policy_id;
  std::optional<std::uint32_t> org_policy_version;
};

constexpr auto json_record(std::type_identity<BackupSetDevice>) {
  using R = BackupSetDevice;
  return json::record<R>("BackupSetDevice", json::field("id", &R::id), json::field("name", &R::name),
                         json::field("hostname", &R::hostname, wire::kOptional),
                         json::field("platform", &R::platform, wire::kOptional));
}

constexpr auto json_record(std::type_identity<BackupSetLastSnapshot>) {
  using R = BackupSetLastSnapshot;
  return json::record<R>("BackupSetLastSnapshot", json::field("id", &R::id),
                         json::field("status", &R::status, wire::kDefault),
                         json::field("start_time", &R::start_time, wire::kOptional),
                         json::field("end_time", &R::end_time, wire::kOptional));
}

// Members are listed in struct order. The option on each entry is the single place that decides
// how absence or null is read for that key.
constexpr auto json_record(std::type_identity<BackupSet>) {
  using R = BackupSet;
  return json::record<R>(
      "BackupSet", json::field("id", &R::id), json::field("device_id", &R::device_id, wire::kOptional),
      json::field("name", &R::name), json::field("paths", &R::paths, wire::kNullAsDefault),
      json::field("exclude_patterns", &R::exclude_patterns, wire::kNullAsDefault),
      json::field("schedule", &R::schedule, wire::kOptional),
      json::field("retention", &R::retention, wire::kOptional),
      json::field("status", &R::status, wire::kDefault),
      json::field("last_snapshot_at", &R::last_snapshot_at, wire::kOptional),
      json::field("last_snapshot", &R::last_snapshot, wire::kOptional),
      json::field("client_master_key_id", &R::client_master_key_id, wire::kOptional),
      json::field("org_policy_id", &R::org_policy_id, wire::kOptional),
      json::field("org_policy_version", &R::org_policy_version, wire::kOptional),
      json::field("device", &R::device, wire::kOptional));
}

constexpr auto json_record(std::type_identity<EncryptionInfo>) {
  return json::record<EncryptionInfo>(
      "EncryptionInfo", json::field("scheme", &EncryptionInfo::scheme),
      json::field("client_master_key_id", &EncryptionInfo::client_master_key_id));
}

// Schedule and retention are written through their own json_record overloads from schedule.h and
// retention_policy.h.
constexpr auto json_record(std::type_identity<CreateRemoteBackupSet>) {
  using R = CreateRemoteBackupSet;
  return json::record<R>("CreateRemoteBackupSet", json::field("device_id", &R::device_id),
                         json::field("name", &R::name), json::field("paths", &R::paths),
                         json::field("exclude_patterns", &R::exclude_patterns),
                         json::field("schedule", &R::schedule),
                         json::field("retention", &R::retention, wire::kOptional),
                         json::field("encryption", &R::encryption),
                         json::field("org_policy_id", &R::org_policy_id, wire::kOptional),
                         json::field("org_policy_version", &R::org_policy_version, wire::kOptional));
}

// Every entry is wire::kOptional, so a default-constructed UpdateRemoteBackupSet has no key to
// write.
constexpr auto json_record(std::type_identity<UpdateRemoteBackupSet>) {
  using R = UpdateRemoteBackupSet;
  return json::record<R>("UpdateRemoteBackupSet", json::field("name", &R::name, wire::kOptional),
                         json::field("paths", &R::paths, wire::kOptional),
                         json::field("exclude_patterns", &R::exclude_patterns, wire::kOptional),
                         json::field("schedule", &R::schedule, wire::kOptional),
                         json::field("retention", &R::retention, wire::kOptional),
                         json::field("status", &R::status, wire::kOptional),
                         json::field("org_policy_id", &R::org_policy_id, wire::kOptional),
                         json::field("org_policy_version", &R::org_policy_version, wire::kOptional));
}

}  // namespace ormavel::core::api
