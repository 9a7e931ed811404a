// The status record and the routes that drive the daemon's state directly:
// status, sync, update mode, cancel and the activity list.
//
// The records write compact JSON with keys in declared order; a missing
// value is null unless the field says it is omitted, and a float that is not
// finite is null. Handlers keep no state of their own and may run on any
// number of connections at once.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "ormavel/core/http/server.h"
#include "ormavel/core/json/record.h"
#include "state/app_state.h"

namespace ormavel::daemon::state {

// Found by argument lookup, so it lives beside the record.
constexpr auto json_record(std::type_identity<OperationStatus>) {
  using R = OperationStatus;
  using core::json::field;
  return core::json::record<R>(
      "OperationStatus", field("operation_type", &R::operation_type), field("backup_set_name", &R::backup_set_name),
      field("progress", &R::progress), field("current_file", &R::current_file),
      field("files_processed", &R::files_processed), field("files_total", &R::files_total),
      field("bytes_processed", &R::bytes_processed), field("bytes_total", &R::bytes_total),
      field("speed_mbps", &R::speed_mbps), field("eta_seconds", &R::eta_seconds));
}

}  // namespace ormavel::daemon::state

namespace ormavel::daemon::api::handlers {

struct User {
  std::string id;
  std::string email;
  std::string name;
  bool operator==(const User&) const = default;
};

struct Organization {
  std::string id;
  std::string name;
  std::uint64_t quota_bytes = 0;
  bool operator==(const Organization&) const = default;
};

// Both fields are left out when absent.
struct SubscriptionStatus {
  std::optional<std::uint32_t> retention_days_min;
  std::optional<std::uint32_t> retention_days_max;
  bool operator==(const SubscriptionStatus&) const = default;
};

struct StatusResponse {
  bool connected = false;  // a sign-in is held; says nothing about the network
  bool authenticated = false;
  std::optional<std::string> last_backup;
  std::optional<state::OperationStatus> current_operation;
  std::uint64_t quota_used = 0;
  std::uint64_t quota_total = 0;
  std::optional<User> user;
  std::optional<Organization> organization;
  std::optional<SubscriptionStatus> subscription;  // left out when absent
  bool reauth_required = false;
  std::optional<std::string> state_error;
  bool operator==(const StatusResponse&) const = default;
};

// One activity record as the activity route sends it: never its error code.
struct ActivityView {
  std::string id;
  std::string activity_type;
  std::string message;
  std::optional<std::map<std::string, std::string>> params;  // left out when absent
  std::string timestamp;
  std::optional<std::string> backup_set_name;

  static ActivityView from(const state::ActivityRecord& record);
};

struct SuccessResponse {
  bool success = false;
};

// The query of GET /api/activity; other keys than "limit" are ignored.
struct ActivityQuery {
  std::optional<std::uint64_t> limit;

  // Error: the description that follows "Failed to deserialize query string: ".
  static std::expected<ActivityQuery, std::string> parse(std::string_view query);
};

constexpr auto json_record(std::type_identity<User>) {
  using core::json::field;
  return core::json::record<User>("User", field("id", &User::id), field("email", &User::email),
                                  field("name", &User::name));
}
constexpr auto json_record(std::type_identity<Organization>) {
  using R = Organization;
  using core::json::field;
  return core::json::record<R>("Organization", field("id", &R::id), field("name", &R::name),
                               field("quota_bytes", &R::quota_bytes));
}
constexpr auto json_record(std::type_identity<SubscriptionStatus>) {
  using R = SubscriptionStatus;
  using core::json::field;
  return core::json::record<R>("SubscriptionStatus",
                               field("retention_days_min", &R::retention_days_min, {.omit_if_none = true}),
                               field("retention_days_max", &R::retention_days_max, {.omit_if_none = true}));
}
constexpr auto json_record(std::type_identity<StatusResponse>) {
  using R = StatusResponse;
  using core::json::field;
  return core::json::record<R>(
      "StatusResponse", field("connected", &R::connected), field("authenticated", &R::authenticated),
      field("last_backup", &R::last_backup), field("current_operation", &R::current_operation),
      field("quota_used", &R::quota_used), field("quota_total", &R::quota_total), field("user", &R::user),
      field("organization", &R::organization), field("subscription", &R::subscription, {.omit_if_none = true}),
      field("reauth_required", &R::reauth_required), field("state_error", &R::state_error));
}
constexpr auto json_record(std::type_identity<ActivityView>) {
  using R = ActivityView;
  using core::json::field;
  return core::json::record<R>("ActivityView", field("id", &R::id), field("activity_type", &R::activity_type),
                               field("message", &R::message), field("params", &R::params, {.omit_if_none = true}),
                               field("timestamp", &R::timestamp), field("backup_set_name", &R::backup_set_name));
}
constexpr auto json_record(std::type_identity<SuccessResponse>) {
  return core::json::record<SuccessResponse>("SuccessResponse",
                                             core::json::field("success", &SuccessResponse::success));
}

// The record of one `AppState::status_snapshot` (reads only, never the
// transition lock). Cannot fail.
StatusResponse build_status_response(const state::AppState& state);

// GET /api/status: 200 with the status record.
core::http::ServerResponse get_status_handler(const state::AppState& state);
// POST /api/status/sync: one auth-state sync (skipped in update mode), then
// 200 with the status record. Waits for a sync that is already running.
core::http::ServerResponse sync_status_handler(const state::AppState& state);
// POST /api/update/prepare: `AppState::enter_update_mode`; 204 when the flag
// went up, 409 {"code":"operation_busy"} while an operation runs, 409 while a
// sign-in is pending, 500 when the held sign-in could not be saved (logged;
// it also becomes the state error).
core::http::ServerResponse prepare_update_handler(const state::AppState& state);
// POST /api/update/resume: clears the update flag; 204.
core::http::ServerResponse resume_update_handler(const state::AppState& state);
// POST /api/cancel: empties the run queue, asks the running operation to stop
// and announces Status; 200 {"success":true}.
core::http::ServerResponse cancel_operation_handler(const state::AppState& state);
// GET /api/activity: the newest `limit` records (50 when not given, at least
// 1, at most 200), newest first; 400 plain text for an invalid query.
core::http::ServerResponse get_activity_handler(const state::AppState& state, std::string_view query);

}  // namespace ormavel::daemon::api::handlers
