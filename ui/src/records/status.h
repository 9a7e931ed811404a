// The desktop program's copies of the daemon's status answer (GET /api/status and
// POST /api/status/sync), with their one JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "ormavel/core/json/record.h"

namespace ormavel::ui {

namespace json = core::json;

// The running operation: a progress float, file and byte counters, the speed, and an optional
// eta_seconds.
struct OperationStatus {
  std::string operation_type;
  std::optional<std::string> backup_set_name;
  float progress = 0;
  std::optional<std::string> current_file;
  std::uint64_t files_processed = 0;
  std::uint64_t files_total = 0;
  std::uint64_t bytes_processed = 0;
  std::uint64_t bytes_total = 0;
  float speed_mbps = 0;
  std::optional<std::uint64_t> eta_seconds;
};

// The signed-in user's id, email and name.
struct User {
  std::string id;
  std::string email;
  std::string name;
};

// The organisation's id, name and a 64-bit byte quota.
struct Organization {
  std::string id;
  std::string name;
  std::uint64_t quota_bytes = 0;
};

// Both retention bounds are optional.
struct SubscriptionStatus {
  std::optional<std::uint32_t> retention_days_min;
  std::optional<std::uint32_t> retention_days_max;
};

// The status answer: connection and sign-in flags, quota counters, and optional operation, user,
// organisation and subscription parts.
struct StatusResponse {
  bool connected = false;
  bool authenticated = false;
  bool reauth_required = false;
  std::optional<std::string> state_error;
  std::optional<std::string> last_backup;
  std::optional<OperationStatus> current_operation;
  std::uint64_t quota_used = 0;
  std::uint64_t quota_total = 0;
  std::optional<User> user;
  std::optional<Organization> organization;
  std::optional<SubscriptionStatus> subscription;
};

// Ten keys in member order, none with options.
inline auto json_record(std::type_identity<OperationStatus>) {
  using T = OperationStatus;
  return json::record<T>("OperationStatus", json::field("operation_type", &T::operation_type),
                         json::field("backup_set_name", &T::backup_set_name), json::field("progress", &T::progress),
                         json::field("current_file", &T::current_file),
                         json::field("files_processed", &T::files_processed),
                         json::field("files_total", &T::files_total),
                         json::field("bytes_processed", &T::bytes_processed),
                         json::field("bytes_total", &T::bytes_total), json::field("speed_mbps", &T::speed_mbps),
                         json::field("eta_seconds", &T::eta_seconds));
}

// Spells the type as User where the other mappings use the alias T; the three keys follow member
// order.
inline auto json_record(std::type_identity<User>) {
  return json::record<User>("User", json::field("id", &User::id), json::field("email", &User::email),
                            json::field("name", &User::name));
}

// Three keys, none with options.
inline auto json_record(std::type_identity<Organization>) {
  using T = Organization;
  return json::record<T>("Organization", json::field("id", &T::id), json::field("name", &T::name),
                         json::field("quota_bytes", &T::quota_bytes));
}

// Both bounds are listed without defaulted or omit_if_none.
inline auto json_record(std::type_identity<SubscriptionStatus>) {
  using T = SubscriptionStatus;
  return json::record<T>("SubscriptionStatus", json::field("retention_days_min", &T::retention_days_min),
                         json::field("retention_days_max", &T::retention_days_max));
}

// Only reauth_required and state_error are defaulted, and no key is omitted when none.
inline auto json_record(std::type_identity<StatusResponse>) {
  using T = StatusResponse;
  return json::record<T>(
      "StatusResponse", json::field("connected", &T::connected), json::field("authenticated", &T::authenticated),
      json::field("reauth_required", &T::reauth_required, {.defaulted = true}),
      json::field("state_error", &T::state_error, {.defaulted = true}), json::field("last_backup", &T::last_backup),
      json::field("current_operation", &T::current_operation), json::field("quota_used", &T::quota_used),
      json::field("quota_total", &T::quota_total), json::field("user", &T::user),
      json::field("organization", &T::organization), json::field("subscription", &T::subscription));
}

}  // namespace ormavel::ui
