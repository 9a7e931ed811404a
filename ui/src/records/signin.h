// Sign-in and subscriber profile records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "ormavel/core/json/record.h"
#include "records/status.h"

namespace ormavel::ui {

namespace json = core::json;

// The start of a device sign-in: the codes, the address to visit, and expires_in and interval as
// unsigned 64-bit counts.
struct AuthStartResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 0;
};

// One poll answer. status is always present; user and organization reuse the records from
// status.h, which is why it is included.
struct AuthPollResponse {
  std::string status;
  std::optional<std::string> access_token;
  std::optional<User> user;
  std::optional<Organization> organization;
  std::optional<std::string> error;
};

struct SubscriberProfile {
  // The member takes a trailing underscore because namespace is a keyword; the JSON key at the
  // record below is plain "namespace".
  std::string namespace_;
  bool active = false;
  std::string subscriber_type;
  std::string subscriber_name;
  std::string user_email;
  std::uint64_t quota_bytes = 0;
};

// Five keys in member order, none with options.
inline auto json_record(std::type_identity<AuthStartResponse>) {
  using T = AuthStartResponse;
  return json::record<T>("AuthStartResponse", json::field("device_code", &T::device_code),
                         json::field("user_code", &T::user_code),
                         json::field("verification_uri", &T::verification_uri),
                         json::field("expires_in", &T::expires_in), json::field("interval", &T::interval));
}

// The optional token, user, organization and error carry no defaulted option.
inline auto json_record(std::type_identity<AuthPollResponse>) {
  using T = AuthPollResponse;
  return json::record<T>("AuthPollResponse", json::field("status", &T::status),
                         json::field("access_token", &T::access_token), json::field("user", &T::user),
                         json::field("organization", &T::organization), json::field("error", &T::error));
}

inline auto json_record(std::type_identity<SubscriberProfile>) {
  using T = SubscriberProfile;
  // This mapping is where namespace_ meets its JSON key "namespace".
  return json::record<T>("SubscriberProfile", json::field("namespace", &T::namespace_),
                         json::field("active", &T::active), json::field("subscriber_type", &T::subscriber_type),
                         json::field("subscriber_name", &T::subscriber_name),
                         json::field("user_email", &T::user_email), json::field("quota_bytes", &T::quota_bytes));
}

}  // namespace ormavel::ui
