// The user's run-time settings, `settings.json` at the data directory's
// root, shared by all profiles. Without the file the defaults are seeded
// from the configuration. Plain blocking file functions without locks.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "ormavel/core/json/record.h"
#include "store/state_error.h"
#include "store/store_config.h"

namespace ormavel::daemon::store {

struct DaemonSettings {
  std::optional<float> bandwidth_limit_mbps;  // millions of bytes per second; none = no limit
  bool schedule_enabled = true;
  bool notifications_enabled = false;
  bool auto_start = false;
  std::uint8_t backup_hour = 2;
  std::uint8_t backup_minute = 0;
  std::string preferred_language = "en";
  bool operator==(const DaemonSettings&) const = default;
};

// The body of `settings.json`.
struct SettingsStore {
  DaemonSettings settings;
};

constexpr auto json_record(std::type_identity<DaemonSettings>) {
  using R = DaemonSettings;
  using core::json::field;
  return core::json::record<R>(
      "DaemonSettings", field("bandwidth_limit_mbps", &R::bandwidth_limit_mbps),
      field("schedule_enabled", &R::schedule_enabled),
      field("notifications_enabled", &R::notifications_enabled), field("auto_start", &R::auto_start),
      field("backup_hour", &R::backup_hour), field("backup_minute", &R::backup_minute),
      field("preferred_language", &R::preferred_language, {.defaulted = true}));
}

constexpr auto json_record(std::type_identity<SettingsStore>) {
  return core::json::record<SettingsStore>("SettingsStore",
                                           core::json::field("settings", &SettingsStore::settings));
}

[[nodiscard]] std::expected<std::filesystem::path, StateError> settings_path(const Config& config);

// The record used while no settings file exists.
DaemonSettings default_settings(const Config& config);

// The stored settings, or `default_settings` when no file exists (nothing is
// written then). Never changes a file.
[[nodiscard]] std::expected<DaemonSettings, StateError> load_settings(const Config& config);
[[nodiscard]] std::expected<void, IoError> save_settings(const Config& config, const DaemonSettings& settings);

}  // namespace ormavel::daemon::store
