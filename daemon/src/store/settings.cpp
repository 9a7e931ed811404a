/*
 * Resolves the settings file at the data directory's root, loads it with a fallback to defaults
 * taken from the configuration, and saves it through the shared record-file helpers. A missing
 * file yields the defaults without writing anything. A failure to resolve the path, or a file that
 * cannot be read or parsed, comes back as the error.
 */
#include "store/settings.h"

#include "store/layout.h"
#include "store/record_file.h"

namespace ormavel::daemon::store {

std::expected<std::filesystem::path, StateError> settings_path(const Config& config) {
  return profile_file_path(config, std::nullopt, "settings.json");
}

DaemonSettings default_settings(const Config& config) {
  DaemonSettings settings;
  // A configured limit of zero means no limit, so the optional stays empty. Any other value is
  // converted from bytes to millions of bytes per second: for example, 2'500'000 becomes 2.5.
  if (config.backup.bandwidth_limit_bps != 0) {
    settings.bandwidth_limit_mbps = static_cast<float>(config.backup.bandwidth_limit_bps) / 1'000'000.0f;
  }
  settings.auto_start = config.daemon.auto_start;
  return settings;
}

std::expected<DaemonSettings, StateError> load_settings(const Config& config) {
  auto path = settings_path(config);
  if (!path) return std::unexpected(path.error());
  auto store = load_record_file<SettingsStore>(*path);
  if (!store) return std::unexpected(store.error());
  // An empty optional inside a successful result stands for no settings file, so the defaults are
  // returned and no file is written.
  if (!*store) return default_settings(config);
  return std::move((*store)->settings);
}

std::expected<void, IoError> save_settings(const Config& config, const DaemonSettings& settings) {
  return save_record_file(settings_path(config), SettingsStore{settings});
}

}  // namespace ormavel::daemon::store
