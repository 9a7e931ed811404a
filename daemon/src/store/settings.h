// The user's run-time settings, `settings.json` at the data directory's
// root, shared by all profiles. Without the file the defaults are seeded
// from the configuration. Plain blocking file functions without locks.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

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

std::expected<std::filesystem::path, StateError> settings_path(const Config& config);

// The record used while no settings file exists.
DaemonSettings default_settings(const Config& config);

}  // namespace ormavel::daemon::store
