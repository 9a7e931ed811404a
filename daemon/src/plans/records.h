// The records of the plan routes and their rule book: the validation of a
// plan's user-editable fields, the view in which every plan route answers a
// plan, the replies of the run routes and the delete route's query. Values
// only; nothing here takes a lock. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api/request_bodies.h"
#include "ormavel/core/http/server.h"
#include "ormavel/core/json/record.h"
#include "ormavel/core/json/value.h"
#include "state/app_state.h"

namespace ormavel::daemon::plans {

inline constexpr std::string_view kLogTarget = "ormavel_daemon::api::handlers::backup_sets";

// A plan as the local API answers it: the stored record less its four
// internal fields.
struct BackupSetView {
  std::string id;
  std::optional<std::string> remote_backup_set_id;
  std::string name;
  std::vector<std::string> paths;
  std::vector<std::string> exclude_patterns;
  std::string schedule_type;
  std::optional<std::uint32_t> schedule_interval_minutes;
  std::optional<std::string> schedule_time;
  bool run_missed_schedule = false;
  std::uint32_t retention_days = 0;
  std::optional<std::string> last_backup;
  std::string status;
  bool paused = false;
  std::uint64_t total_size = 0;
  std::uint64_t file_count = 0;
  std::optional<std::string> last_manifest_hash;
  bool is_org_mandated = false;
  std::optional<std::string> org_policy_id;
  std::optional<std::uint32_t> org_policy_version;
};

struct RunBackupResponse {
  bool success = false;
  std::string message;
};

struct RunAllResponse {
  std::uint64_t queued = 0;
};

struct DeleteBackupSetQuery {
  bool remote = true;
};

// What a passed validation yields: the request's fields, every text trimmed
// and only those the schedule type uses set.
struct ValidatedBackupSet : api::BackupSetFields {};

constexpr auto json_record(std::type_identity<BackupSetView>) {
  using R = BackupSetView;
  using core::json::field;
  constexpr core::json::FieldOptions omit{.omit_if_none = true};
  return core::json::record<R>(
      "BackupSetView", field("id", &R::id), field("remote_backup_set_id", &R::remote_backup_set_id, omit),
      field("name", &R::name), field("paths", &R::paths), field("exclude_patterns", &R::exclude_patterns),
      field("schedule_type", &R::schedule_type),
      field("schedule_interval_minutes", &R::schedule_interval_minutes, omit),
      field("schedule_time", &R::schedule_time, omit), field("run_missed_schedule", &R::run_missed_schedule),
      field("retention_days", &R::retention_days), field("last_backup", &R::last_backup),
      field("status", &R::status), field("paused", &R::paused), field("total_size", &R::total_size),
      field("file_count", &R::file_count), field("last_manifest_hash", &R::last_manifest_hash, omit),
      field("is_org_mandated", &R::is_org_mandated), field("org_policy_id", &R::org_policy_id, omit),
      field("org_policy_version", &R::org_policy_version, omit));
}

constexpr auto json_record(std::type_identity<RunBackupResponse>) {
  using R = RunBackupResponse;
  return core::json::record<R>("RunBackupResponse", core::json::field("success", &R::success),
                               core::json::field("message", &R::message));
}

constexpr auto json_record(std::type_identity<RunAllResponse>) {
  return core::json::record<RunAllResponse>("RunAllResponse", core::json::field("queued", &RunAllResponse::queued));
}

BackupSetView make_view(state::BackupSetData plan);

// The query of the delete route; the error is the query extractor's detail.
std::expected<DeleteBackupSetQuery, std::string> parse_delete_query(std::string_view query);

// Hours and minutes of "%H:%M" (one or two digits each, nothing after).
std::optional<std::pair<unsigned, unsigned>> parse_hh_mm(std::string_view text);

// Normalises and checks the fields; the first broken rule answers 400 with
// {"error": message}. Queries the file system for every path.
std::expected<ValidatedBackupSet, core::http::ServerResponse> validate_backup_set(
    api::BackupSetFields fields, std::uint32_t continuous_interval_minutes);

// A JSON error object of a plan route, keys already in sorted order.
core::http::ServerResponse plan_error(unsigned status, core::json::Value::Object sorted_fields);

}  // namespace ormavel::daemon::plans
