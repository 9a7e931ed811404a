// How often and when a backup plan runs, as the cloud backup set carries it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "ormavel/core/api/wire.h"

namespace ormavel::core::api {

// "interval_seconds" is read as a second name of "scan_interval_seconds"
// (both in one record are a repeated key); only the first is written.
struct Schedule {
  std::string mode;
  std::uint64_t scan_interval_seconds = 0;
  std::optional<std::string> schedule_type;
  std::optional<std::string> schedule_time;  // "HH:MM" local time
  bool run_missed_schedule = false;
  bool operator==(const Schedule&) const = default;
};

constexpr auto json_record(std::type_identity<Schedule>) {
  return json::record<Schedule>(
      "Schedule", json::field("mode", &Schedule::mode, wire::kDefault),
      json::field("scan_interval_seconds", &Schedule::scan_interval_seconds,
                  {.defaulted = true, .alias = "interval_seconds"}),
      json::field("schedule_type", &Schedule::schedule_type, wire::kOptional),
      json::field("schedule_time", &Schedule::schedule_time, wire::kOptional),
      json::field("run_missed_schedule", &Schedule::run_missed_schedule, wire::kDefault));
}

}  // namespace ormavel::core::api
