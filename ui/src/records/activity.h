// One entry of the daemon's activity log.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <type_traits>

#include "ormavel/core/json/record.h"

namespace ormavel::ui {

namespace json = core::json;

// The fields mirror the daemon's activity entry. params and error_code are optional.
struct Activity {
  std::string id;
  std::string activity_type;
  std::string message;
  std::optional<std::map<std::string, std::string>> params;
  std::string timestamp;
  std::optional<std::string> backup_set_name;
  std::optional<std::string> error_code;
};

// The JSON keys equal the member names. Only params and error_code carry the defaulted and
// omit_if_none options.
inline auto json_record(std::type_identity<Activity>) {
  using T = Activity;
  return json::record<T>("Activity", json::field("id", &T::id), json::field("activity_type", &T::activity_type),
                         json::field("message", &T::message),
                         json::field("params", &T::params, {.defaulted = true, .omit_if_none = true}),
                         json::field("timestamp", &T::timestamp), json::field("backup_set_name", &T::backup_set_name),
                         json::field("error_code", &T::error_code, {.defaulted = true, .omit_if_none = true}));
}

}  // namespace ormavel::ui
