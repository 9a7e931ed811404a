// The bodies and answers of the device-code sign-in and of the token refresh.
// The daemon only writes the requests and only reads the answers; none of the
// answers is enveloped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "ormavel/core/api/wire.h"

namespace ormavel::core::api {

// Request that opens the device-code sign-in. Its json_record writes all four members under the
// same names, in this order, with no option on any of them.
struct DeviceStartRequest {
  std::string device_name;
  // This preset is the only default in the file's request bodies. The record sends whatever the
  // caller leaves here.
  std::string platform = "windows";
  std::string client_version;
  std::string hardware_fingerprint;
};

// Its single key matches LaravelStartResponse::device_code, so that value can be passed back as it
// was read.
struct DevicePollRequest {
  std::string device_code;
};

// Body of both refresh paths.
struct RefreshRequest {
  // Both refresh paths send this same one-key body; the two answer types below differ only in
  // name.
  std::string refresh_token;
};

// No field in this type's json_record carries an option, unlike the poll answer, whose members are
// nearly all marked wire::kOptional.
struct LaravelStartResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  // Held as double so that a fractional or very large expiry still reads; `interval` is an
  // unsigned integer instead.
  double expires_in = 0;  // any JSON number
  std::uint64_t interval = 0;
};

struct User {
  IdText id;
  std::string email;
  std::string name;
};

struct SubscriberRef {
  std::string type;
  IdText id;
};

// Only `status` is a plain member. The eight others are std::optional and marked wire::kOptional,
// so this one type reads an answer that carries tokens, user and subscriber as well as one that
// carries only an error pair.
struct LaravelPollResponse {
  std::string status;
  std::optional<std::string> device_id;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
  std::optional<User> user;
  std::optional<std::string> organization_id;
  std::optional<SubscriberRef> subscriber;
};

// All three members are optional, so any subset of `message`, `error` and `error_description` fits
// this type.
struct LaravelErrorResponse {
  std::optional<std::string> message;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
};

// The refresh answer as the client's own refresh reads it.
struct Tokens {
  std::string access_token;
  std::string refresh_token;
};

// The same answer as the auth-state sync reads it.
struct RefreshResponse {
  std::string access_token;
  std::string refresh_token;
};

// Each overload is picked by its std::type_identity tag, so a template can reach a type's record
// through overload resolution without constructing the type. The first argument repeats the C++
// type name.
constexpr auto json_record(std::type_identity<DeviceStartRequest>) {
  using R = DeviceStartRequest;
  return json::record<R>("DeviceStartRequest", json::field("device_name", &R::device_name),
                         json::field("platform", &R::platform),
                         json::field("client_version", &R::client_version),
                         json::field("hardware_fingerprint", &R::hardware_fingerprint));
}

constexpr auto json_record(std::type_identity<DevicePollRequest>) {
  return json::record<DevicePollRequest>("DevicePollRequest",
                                         json::field("device_code", &DevicePollRequest::device_code));
}

constexpr auto json_record(std::type_identity<RefreshRequest>) {
  return json::record<RefreshRequest>("RefreshRequest",
                                      json::field("refresh_token", &RefreshRequest::refresh_token));
}

constexpr auto json_record(std::type_identity<LaravelStartResponse>) {
  using R = LaravelStartResponse;
  return json::record<R>("LaravelStartResponse", json::field("device_code", &R::device_code),
                         json::field("user_code", &R::user_code),
                         json::field("verification_uri", &R::verification_uri),
                         json::field("expires_in", &R::expires_in), json::field("interval", &R::interval));
}

constexpr auto json_record(std::type_identity<User>) {
  return json::record<User>("User", json::field("id", &User::id), json::field("email", &User::email),
                            json::field("name", &User::name));
}

constexpr auto json_record(std::type_identity<SubscriberRef>) {
  return json::record<SubscriberRef>("SubscriberRef", json::field("type", &SubscriberRef::type),
                                     json::field("id", &SubscriberRef::id));
}

constexpr auto json_record(std::type_identity<LaravelPollResponse>) {
  using R = LaravelPollResponse;
  // Every member but `status` is passed wire::kOptional, matching the std::optional members of the
  // struct one for one.
  return json::record<R>("LaravelPollResponse", json::field("status", &R::status),
                         json::field("device_id", &R::device_id, wire::kOptional),
                         json::field("access_token", &R::access_token, wire::kOptional),
                         json::field("refresh_token", &R::refresh_token, wire::kOptional),
                         json::field("error", &R::error, wire::kOptional),
                         json::field("error_description", &R::error_description, wire::kOptional),
                         json::field("user", &R::user, wire::kOptional),
                         json::field("organization_id", &R::organization_id, wire::kOptional),
                         json::field("subscriber", &R::subscriber, wire::kOptional));
}

constexpr auto json_record(std::type_identity<LaravelErrorResponse>) {
  using R = LaravelErrorResponse;
  return json::record<R>("LaravelErrorResponse", json::field("message", &R::message, wire::kOptional),
                         json::field("error", &R::error, wire::kOptional),
                         json::field("error_description", &R::error_description, wire::kOptional));
}

// Builds the two-field record for any R that has `access_token` and `refresh_token` string
// members. This keeps the JSON keys of Tokens and RefreshResponse identical; only the record name
// differs.
template <class R>
constexpr auto token_pair_record(std::string_view name) {
  return json::record<R>(name, json::field("access_token", &R::access_token),
                         json::field("refresh_token", &R::refresh_token));
}

// Both token answer types go through token_pair_record; to change a key, change it there once.
constexpr auto json_record(std::type_identity<Tokens>) { return token_pair_record<Tokens>("Tokens"); }
constexpr auto json_record(std::type_identity<RefreshResponse>) {
  return token_pair_record<RefreshResponse>("RefreshResponse");
}

}  // namespace ormavel::core::api
