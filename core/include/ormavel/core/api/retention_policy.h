// The cloud service's retention record of a backup plan. Each count is
// optional; absent counts are left out of the JSON object.
#pragma once

#include <cstdint>
#include <optional>

namespace ormavel::core::api {

struct RetentionPolicy {
  std::optional<std::uint32_t> keep_last;
  std::optional<std::uint32_t> keep_daily;
  std::optional<std::uint32_t> keep_monthly;
  bool operator==(const RetentionPolicy&) const = default;
};

}  // namespace ormavel::core::api
