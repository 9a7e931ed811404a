// How many restore points the cloud keeps for a backup set. Rides inside the
// backup-set records and the local plan record; counts that are none are left
// out when written, null reads as none.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "ormavel/core/api/wire.h"

namespace ormavel::core::api {

struct RetentionPolicy {
  std::optional<std::uint32_t> keep_last;
  std::optional<std::uint32_t> keep_daily;
  std::optional<std::uint32_t> keep_monthly;
  bool operator==(const RetentionPolicy&) const = default;
};

// The three counts of a retention record named `name`; other records of the
// same form (the organisation policy's default retention) share it.
template <class R>
constexpr auto retention_record(std::string_view name) {
  return json::record<R>(name, json::field("keep_last", &R::keep_last, wire::kOptional),
                         json::field("keep_daily", &R::keep_daily, wire::kOptional),
                         json::field("keep_monthly", &R::keep_monthly, wire::kOptional));
}

constexpr auto json_record(std::type_identity<RetentionPolicy>) {
  return retention_record<RetentionPolicy>("RetentionPolicy");
}

}  // namespace ormavel::core::api
