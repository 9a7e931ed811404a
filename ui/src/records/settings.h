// The user's settings, the onboarding guide's progress and the program's own
// description, with their one JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "ormavel/core/json/record.h"

namespace ormavel::ui {

namespace json = core::json;

// bandwidth_limit_mbps is optional, and backup_hour and backup_minute are single bytes.
struct Settings {
  std::optional<float> bandwidth_limit_mbps;
  bool schedule_enabled = false;
  bool notifications_enabled = false;
  bool auto_start = false;
  std::uint8_t backup_hour = 0;
  std::uint8_t backup_minute = 0;
  std::string preferred_language;
};

// schema_version and wizard are stored as given, and tours_seen lists the tours already shown.
struct GuideRecord {
  std::uint32_t schema_version = 0;
  std::string wizard;
  std::vector<std::string> tours_seen;
  bool recovery_phrase_exported = false;
  bool restore_tried = false;
  bool checklist_dismissed = false;
};

// Only ever written.
struct AppInfo {
  // build_number and full_version are optional; the other three strings are always present.
  std::string app_name;
  std::string version;
  std::optional<std::string> build_number;
  std::optional<std::string> full_version;
  std::string app_license;
};

// The JSON keys equal the member names. No field carries options, including the optional bandwidth
// limit.
inline auto json_record(std::type_identity<Settings>) {
  using T = Settings;
  return json::record<T>("Settings", json::field("bandwidth_limit_mbps", &T::bandwidth_limit_mbps),
                         json::field("schedule_enabled", &T::schedule_enabled),
                         json::field("notifications_enabled", &T::notifications_enabled),
                         json::field("auto_start", &T::auto_start), json::field("backup_hour", &T::backup_hour),
                         json::field("backup_minute", &T::backup_minute),
                         json::field("preferred_language", &T::preferred_language));
}

// The six guide fields in member order, none with options.
inline auto json_record(std::type_identity<GuideRecord>) {
  using T = GuideRecord;
  return json::record<T>("GuideRecord", json::field("schema_version", &T::schema_version),
                         json::field("wizard", &T::wizard), json::field("tours_seen", &T::tours_seen),
                         json::field("recovery_phrase_exported", &T::recovery_phrase_exported),
                         json::field("restore_tried", &T::restore_tried),
                         json::field("checklist_dismissed", &T::checklist_dismissed));
}

// build_number and full_version carry no omit_if_none option.
inline auto json_record(std::type_identity<AppInfo>) {
  using T = AppInfo;
  return json::record<T>("AppInfo", json::field("app_name", &T::app_name), json::field("version", &T::version),
                         json::field("build_number", &T::build_number),
                         json::field("full_version", &T::full_version),
                         json::field("app_license", &T::app_license));
}

}  // namespace ormavel::ui
