// The answer of GET /device/me: which device, user, organisation and subscriber
// the bearer token stands for, and the subscription's storage figures. Only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "ormavel/core/api/wire.h"

namespace ormavel::core::api {

// Only the device id is carried here, read as a plain string, while the user and subscriber ids
// are read as IdText.
struct DeviceContextDevice {
  std::optional<std::string> id;
};

struct DeviceContextUser {
  std::optional<IdText> id;
  std::optional<std::string> email;
  std::optional<std::string> name;
};

struct DeviceContextOrganization {
  // Unlike the other sections, id and name are plain strings read with kDefault: a key left out
  // reads as empty and a null is refused, so an organisation object {} reads as empty id and name
  // with quota 0.
  std::string id;
  std::string name;
  // Absent reads 0, so an organisation record without quota_bytes still gives an organisation
  // subscriber's account quota 0 rather than the subscription's figure.
  std::uint64_t quota_bytes = 0;
};

struct DeviceContextSubscriber {
  std::optional<std::string> type;
  std::optional<std::string> name;
  std::optional<IdText> id;
};

// Both byte counts default to 0 when absent, so {} reads as a subscription with quota 0, used 0
// and no retention bounds.
struct DeviceContextSubscription {
  std::uint64_t quota_bytes = 0;
  std::uint64_t used_bytes = 0;
  std::optional<std::uint32_t> retention_days_min;
  std::optional<std::uint32_t> retention_days_max;
};

// Every section is optional, so a 2xx body of {} reads successfully with all five left empty;
// device_account then gives empty texts, no organisation values and zero byte counts.
struct DeviceContextResponse {
  std::optional<DeviceContextDevice> device;
  std::optional<DeviceContextUser> user;
  std::optional<DeviceContextOrganization> organization;
  std::optional<DeviceContextSubscriber> subscriber;
  std::optional<DeviceContextSubscription> subscription;
};

// The account values an answer stands for; texts are empty when nothing gives them.
struct DeviceAccount {
  std::string subscriber_type;
  std::string subscriber_id;
  std::string subscriber_name;
  std::string user_id;
  std::string user_email;
  std::string user_name;
  // Kept optional, unlike the subscriber and user texts, so a missing organisation stays apart
  // from one whose id or name is empty.
  std::optional<std::string> organization_id;
  std::optional<std::string> organization_name;
  std::optional<std::uint32_t> retention_days_min;
  std::optional<std::uint32_t> retention_days_max;
  std::uint64_t quota_bytes = 0;
  std::uint64_t used_bytes = 0;
  // Defaulted equality compares all twelve members, optionals included, so two accounts that
  // differ only in used_bytes, say 100 against 200, compare unequal.
  bool operator==(const DeviceAccount&) const = default;
};

// Subscriber type, id and name fall back to the organisation, then the user;
// an organisation subscriber takes its quota from the organisation record when
// there is one, every other quota comes from the subscription.
DeviceAccount device_account(const DeviceContextResponse& context);

// Each json_record overload, picked through std::type_identity, names the record as its refusals
// show it and lists its wire keys with how an absent key is treated.
constexpr auto json_record(std::type_identity<DeviceContextDevice>) {
  return json::record<DeviceContextDevice>("DeviceContextDevice",
                                           json::field("id", &DeviceContextDevice::id, wire::kOptional));
}

constexpr auto json_record(std::type_identity<DeviceContextUser>) {
  using R = DeviceContextUser;
  // All three keys may be absent, so a user section of {} reads as a user with nothing known.
  return json::record<R>("DeviceContextUser", json::field("id", &R::id, wire::kOptional),
                         json::field("email", &R::email, wire::kOptional),
                         json::field("name", &R::name, wire::kOptional));
}

constexpr auto json_record(std::type_identity<DeviceContextOrganization>) {
  using R = DeviceContextOrganization;
  return json::record<R>("DeviceContextOrganization", json::field("id", &R::id, wire::kDefault),
                         json::field("name", &R::name, wire::kDefault),
                         json::field("quota_bytes", &R::quota_bytes, wire::kDefault));
}

constexpr auto json_record(std::type_identity<DeviceContextSubscriber>) {
  using R = DeviceContextSubscriber;
  return json::record<R>("DeviceContextSubscriber", json::field("type", &R::type, wire::kOptional),
                         json::field("name", &R::name, wire::kOptional),
                         json::field("id", &R::id, wire::kOptional));
}

constexpr auto json_record(std::type_identity<DeviceContextSubscription>) {
  using R = DeviceContextSubscription;
  return json::record<R>("DeviceContextSubscription",
                         json::field("quota_bytes", &R::quota_bytes, wire::kDefault),
                         json::field("used_bytes", &R::used_bytes, wire::kDefault),
                         json::field("retention_days_min", &R::retention_days_min, wire::kOptional),
                         json::field("retention_days_max", &R::retention_days_max, wire::kOptional));
}

constexpr auto json_record(std::type_identity<DeviceContextResponse>) {
  using R = DeviceContextResponse;
  return json::record<R>("DeviceContextResponse", json::field("device", &R::device, wire::kOptional),
                         json::field("user", &R::user, wire::kOptional),
                         json::field("organization", &R::organization, wire::kOptional),
                         json::field("subscriber", &R::subscriber, wire::kOptional),
                         json::field("subscription", &R::subscription, wire::kOptional));
}

}  // namespace ormavel::core::api
