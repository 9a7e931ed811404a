// Organisation policies that impose backup plans, and the device events that
// tell the daemon to look again. Only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "ormavel/core/api/retention_policy.h"
#include "ormavel/core/api/wire.h"
#include "ormavel/core/json/value.h"

namespace ormavel::core::api {

// Read from exactly "windows", "macos", "linux" or "any".
enum class PolicyPlatform { Windows, Macos, Linux, Any };

struct PolicyRule {
  // Required with no option, so a rule without a path, or with a null one, fails the read.
  std::string path;
  // These three defaults are what a rule gets when the key is absent (kDefault), so {"path":
  // "/home"} reads as mandatory, backup_if_exists true and platform Any.
  bool mandatory = true;
  bool backup_if_exists = true;
  PolicyPlatform platform = PolicyPlatform::Any;
};

struct PolicyScheduleConfig {
  // Both fields are required inside the record, yet OrgPolicy reads default_schedule with
  // kDefault: leaving the whole object out gives mode "" and interval 0, while an object missing
  // mode fails.
  std::string mode;
  std::uint64_t scan_interval_seconds = 0;
};

// The wire form of RetentionPolicy, kept as a record of its own.
struct PolicyRetentionConfig {
  // The keys are the same three as RetentionPolicy's, and the record is built by retention_record
  // under its own name.
  std::optional<std::uint32_t> keep_last;
  std::optional<std::uint32_t> keep_daily;
  std::optional<std::uint32_t> keep_monthly;
};

// id, organization_id, name and version carry no option and must be present; description and
// default_retention may be absent, and the list fields and default_schedule take their defaults
// when absent.
struct OrgPolicy {
  std::string id;
  std::string organization_id;
  std::string name;
  std::optional<std::string> description;
  std::uint32_t version = 0;
  std::vector<PolicyRule> rules;
  std::vector<std::string> exclude_patterns;
  PolicyScheduleConfig default_schedule;
  std::optional<PolicyRetentionConfig> default_retention;
  // Absent reads as true, so a policy reads as active unless the answer says false.
  bool is_active = true;
};

struct OrgPoliciesResponse {
  // The data key is required: a bare array or an object without data does not read, which
  // get_org_policies turns into InvalidResponse.
  std::vector<OrgPolicy> data;
};

struct PollEvent {
  std::uint64_t id = 0;
  std::string event;
  // Kept as an unparsed json::Value, so any payload shape is accepted here; absent leaves it
  // empty, while id and event are required.
  std::optional<json::Value> payload;
};

struct PollResponse {
  std::vector<PollEvent> events;
  // Required like events; an empty events list with a cursor still reads.
  std::uint64_t cursor = 0;
};

inline json::Words<PolicyPlatform> json_words(std::type_identity<PolicyPlatform>) {
  // Each enumerator has exactly one word here, so a platform word in another case, such as
  // "Windows", does not match.
  return json::words<PolicyPlatform>({{PolicyPlatform::Windows, "windows"},
                                      {PolicyPlatform::Macos, "macos"},
                                      {PolicyPlatform::Linux, "linux"},
                                      {PolicyPlatform::Any, "any"}});
}

constexpr auto json_record(std::type_identity<PolicyRule>) {
  using R = PolicyRule;
  return json::record<R>("PolicyRule", json::field("path", &R::path),
                         json::field("mandatory", &R::mandatory, wire::kDefault),
                         json::field("backup_if_exists", &R::backup_if_exists, wire::kDefault),
                         json::field("platform", &R::platform, wire::kDefault));
}

constexpr auto json_record(std::type_identity<PolicyScheduleConfig>) {
  using R = PolicyScheduleConfig;
  return json::record<R>("PolicyScheduleConfig", json::field("mode", &R::mode),
                         json::field("scan_interval_seconds", &R::scan_interval_seconds));
}

constexpr auto json_record(std::type_identity<PolicyRetentionConfig>) {
  return retention_record<PolicyRetentionConfig>("PolicyRetentionConfig");
}

constexpr auto json_record(std::type_identity<OrgPolicy>) {
  using R = OrgPolicy;
  return json::record<R>("OrgPolicy", json::field("id", &R::id),
                         json::field("organization_id", &R::organization_id),
                         json::field("name", &R::name),
                         json::field("description", &R::description, wire::kOptional),
                         json::field("version", &R::version),
                         json::field("rules", &R::rules, wire::kDefault),
                         json::field("exclude_patterns", &R::exclude_patterns, wire::kDefault),
                         json::field("default_schedule", &R::default_schedule, wire::kDefault),
                         json::field("default_retention", &R::default_retention, wire::kOptional),
                         json::field("is_active", &R::is_active, wire::kDefault));
}

constexpr auto json_record(std::type_identity<OrgPoliciesResponse>) {
  return json::record<OrgPoliciesResponse>("OrgPoliciesResponse",
                                           json::field("data", &OrgPoliciesResponse::data));
}

constexpr auto json_record(std::type_identity<PollEvent>) {
  using R = PollEvent;
  return json::record<R>("PollEvent", json::field("id", &R::id), json::field("event", &R::event),
                         json::field("payload", &R::payload, wire::kOptional));
}

constexpr auto json_record(std::type_identity<PollResponse>) {
  return json::record<PollResponse>("PollResponse", json::field("events", &PollResponse::events),
                                    json::field("cursor", &PollResponse::cursor));
}

}  // namespace ormavel::core::api
