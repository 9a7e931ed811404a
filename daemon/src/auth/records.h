// The records that the sign-in and profile routes of the local API answer,
// and the query of the browser callback. Written compact with keys in
// declared order; which absent values are null and which are left out is
// fixed per field.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "api/error_code.h"
#include "api/handlers/status.h"
#include "ormavel/core/json/record.h"

namespace ormavel::daemon::auth {

using api::ErrorCode;
using api::handlers::User;

// The answer to a sign-in start. On failure the same shape carries the message in user_code, with
// an empty code and link. expires_in is in whole seconds.
struct AuthStartResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 0;
  bool operator==(const AuthStartResponse&) const = default;
};

// The organization of the signed-in account, as both approve and the stored-sign-in poll report
// it.
struct AuthOrganization {
  std::string id;
  std::string name;
  std::uint64_t quota_bytes = 0;
  std::uint64_t used_bytes = 0;
  bool operator==(const AuthOrganization&) const = default;
};

// Every key is always written; absent values as null.
struct AuthPollResponse {
  // A poll word such as pending, approved, expired, denied or error, or any other status the
  // service sends.
  std::string status;
  // The sign-in code never fills this, so it is always written as null.
  std::optional<std::string> access_token{};
  std::optional<std::string> device_id{};
  std::optional<User> user{};
  std::optional<AuthOrganization> organization{};
  std::optional<std::string> error{};
  bool operator==(const AuthPollResponse&) const = default;
};

struct SubscriberProfile {
  // Named with an underscore because namespace is a keyword; it is written under the key
  // "namespace".
  std::string namespace_;
  bool active = false;
  std::string subscriber_type;
  std::string subscriber_name;
  std::string user_email;
  std::uint64_t quota_bytes = 0;
  bool operator==(const SubscriberProfile&) const = default;
};

struct ActivateProfileResponse {
  bool success = false;
  std::string message;
  std::optional<ErrorCode> code{};  // left out when absent
};

struct LogoutResponse {
  bool success = false;
  std::optional<std::string> message{};  // left out when absent
  std::optional<ErrorCode> code{};       // left out when absent
};

// Each field holds the decoded value of its query name, or stays empty when the name is absent.
struct AuthCallbackParams {
  std::optional<std::string> access_token{};
  std::optional<std::string> refresh_token{};
  std::optional<std::string> device_id{};
  std::optional<std::string> error{};

  // Form-decoded; other names are skipped. Error: the reason that follows
  // "Failed to deserialize query string: " (one of the four given twice).
  static std::expected<AuthCallbackParams, std::string> parse(std::string_view query);
};

// Each json_record names the keys in the order they are written; the strings given to field, not
// the member names, are the wire names.
constexpr auto json_record(std::type_identity<AuthStartResponse>) {
  using R = AuthStartResponse;
  using core::json::field;
  return core::json::record<R>("AuthStartResponse", field("device_code", &R::device_code),
                               field("user_code", &R::user_code), field("verification_uri", &R::verification_uri),
                               field("expires_in", &R::expires_in), field("interval", &R::interval));
}
constexpr auto json_record(std::type_identity<AuthOrganization>) {
  using R = AuthOrganization;
  using core::json::field;
  return core::json::record<R>("AuthOrganization", field("id", &R::id), field("name", &R::name),
                               field("quota_bytes", &R::quota_bytes), field("used_bytes", &R::used_bytes));
}
// No field here sets omit_if_none, which is why every absent optional is written as null.
constexpr auto json_record(std::type_identity<AuthPollResponse>) {
  using R = AuthPollResponse;
  using core::json::field;
  return core::json::record<R>("AuthPollResponse", field("status", &R::status),
                               field("access_token", &R::access_token), field("device_id", &R::device_id),
                               field("user", &R::user), field("organization", &R::organization),
                               field("error", &R::error));
}
constexpr auto json_record(std::type_identity<SubscriberProfile>) {
  using R = SubscriberProfile;
  using core::json::field;
  // namespace_ is exposed under the key namespace.
  return core::json::record<R>("SubscriberProfile", field("namespace", &R::namespace_), field("active", &R::active),
                               field("subscriber_type", &R::subscriber_type),
                               field("subscriber_name", &R::subscriber_name), field("user_email", &R::user_email),
                               field("quota_bytes", &R::quota_bytes));
}
constexpr auto json_record(std::type_identity<ActivateProfileResponse>) {
  using R = ActivateProfileResponse;
  using core::json::field;
  // message is a plain string, so it is always written, even when empty.
  return core::json::record<R>("ActivateProfileResponse", field("success", &R::success),
                               field("message", &R::message), field("code", &R::code, {.omit_if_none = true}));
}
constexpr auto json_record(std::type_identity<LogoutResponse>) {
  using R = LogoutResponse;
  using core::json::field;
  return core::json::record<R>("LogoutResponse", field("success", &R::success),
                               field("message", &R::message, {.omit_if_none = true}),
                               field("code", &R::code, {.omit_if_none = true}));
}

}  // namespace ormavel::daemon::auth
