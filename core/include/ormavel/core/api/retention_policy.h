// The cloud service's retention record of a backup plan. Each count is
// optional: absent or null when read, left out when written ({} without any).
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>

#include "ormavel/core/json/record.h"

namespace ormavel::core::api {

struct RetentionPolicy {
  std::optional<std::uint32_t> keep_last;
  std::optional<std::uint32_t> keep_daily;
  std::optional<std::uint32_t> keep_monthly;
  bool operator==(const RetentionPolicy&) const = default;
};

constexpr auto json_record(std::type_identity<RetentionPolicy>) {
  using R = RetentionPolicy;
  constexpr json::FieldOptions omit{.omit_if_none = true};
  return json::record<R>("RetentionPolicy", json::field("keep_last", &R::keep_last, omit),
                         json::field("keep_daily", &R::keep_daily, omit),
                         json::field("keep_monthly", &R::keep_monthly, omit));
}

}  // namespace ormavel::core::api
