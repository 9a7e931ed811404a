#include "store/settings.h"

#include "store/layout.h"

namespace ormavel::daemon::store {

std::expected<std::filesystem::path, StateError> settings_path(const Config& config) {
  return profile_file_path(config, std::nullopt, "settings.json");
}

DaemonSettings default_settings(const Config& config) {
  DaemonSettings settings;
  if (config.bandwidth_limit_bps != 0) {
    settings.bandwidth_limit_mbps = static_cast<float>(config.bandwidth_limit_bps) / 1'000'000.0f;
  }
  settings.auto_start = config.auto_start;
  return settings;
}

}  // namespace ormavel::daemon::store
