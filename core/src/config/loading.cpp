/*
 * Finds, reads, checks and writes the program's TOML configuration, and picks the data folder.
 * load_config and config_file_in_use search in the same order: the path in ORMAVEL_CONFIG, then
 * ormavel.toml in the working directory, then config.toml under the roaming application-data
 * folder. When none is found, load_config falls back to defaults and tries to save them there.
 * Loading and saving both run the same validation, so out-of-range values or unsupported keys are
 * refused on the way in and on the way out.
 */
#include "ormavel/core/config/loading.h"

#include <cstdlib>

#include <fmt/format.h>

#include "ormavel/core/encoding.h"
#include "ormavel/core/log_seam.h"
#include "ormavel/platform/files.h"
#include "ormavel/platform/known_folders.h"

namespace ormavel::core::config {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "ormavel_core::config";
constexpr std::string_view kAppFolder = "Ormavel";
constexpr std::string_view kStorageUrlUnsupported =
    "storage_url is unsupported; signed storage endpoints are assigned by the control plane";

// Only the presence of storage_url is checked; any value in it fails.
std::expected<void, ConfigError> validate_server(const ServerConfig& server) {
  if (server.storage_url) return std::unexpected(ConfigError::invalid_server(std::string(kStorageUrlUnsupported)));
  return {};
}

// The backup settings are checked first, so when both tables are wrong only the backup error is
// reported.
std::expected<void, ConfigError> validate(const Config& config) {
  if (auto backup = validate_backup_config(config.backup); !backup) return backup;
  return validate_server(config.server);
}

// False when the path's attributes cannot be read, which covers a missing path; a file that exists
// but cannot be opened still passes, and loading it then fails instead of falling through to the
// next place.
bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

}  // namespace

std::expected<Config, ConfigError> load_config() {
  // A named file is loaded even if it does not exist, so a wrong ORMAVEL_CONFIG gives a read error
  // rather than a silent fallback.
  if (const char* named = std::getenv("ORMAVEL_CONFIG")) return load_config_file(named);

  // When the roaming folder cannot be found this holds an error, and the defaults are returned
  // without being saved anywhere.
  auto default_path = default_config_path();
  if (const fs::path local = "ormavel.toml"; metadata_readable(local)) return load_config_file(local);
  if (default_path && metadata_readable(*default_path)) return load_config_file(*default_path);

  Config defaults;
  if (default_path) {
    // A failed save only logs a warning and the defaults are still returned; the next call will
    // find no file and try again.
    if (auto saved = save_config(defaults, *default_path); !saved) {
      log_line(LogLevel::Warn, kLogTarget,
                fmt::format("Could not write default config to {}: {}", default_path->string(),
                            saved.error().message()));
    }
  }
  return defaults;
}

// Reports the file load_config would read, in the same order, without reading or creating
// anything; nullopt means load_config would use defaults.
std::optional<fs::path> config_file_in_use() {
  if (const char* named = std::getenv("ORMAVEL_CONFIG")) return fs::path(named);
  if (const fs::path local = "ormavel.toml"; metadata_readable(local)) {
    std::error_code ec;
    fs::path absolute = fs::absolute(local, ec);
    // Falls back to the relative name when the working directory cannot be resolved.
    return ec ? local : absolute;
  }
  if (auto default_path = default_config_path(); default_path && metadata_readable(*default_path)) {
    return std::move(*default_path);
  }
  return std::nullopt;
}

std::expected<Config, ConfigError> load_config_file(const fs::path& path) {
  auto text = platform::read_file(path);
  if (!text) return std::unexpected(ConfigError::read(text.error()));
  // Invalid UTF-8 is reported as a read failure, not as a parse failure.
  if (!is_valid_utf8(*text)) {
    return std::unexpected(ConfigError::read(IoError::other("stream did not contain valid UTF-8")));
  }
  auto config = parse_config_toml(*text);
  if (!config) return config;
  // Well-formed TOML is still refused when its values fail validation.
  if (auto checked = validate(*config); !checked) return std::unexpected(checked.error());
  return config;
}

std::expected<void, ConfigError> save_config(const Config& config, const fs::path& path) {
  // Validation runs before anything touches the disk, so an invalid config leaves the file and its
  // folders as they were.
  if (auto checked = validate(config); !checked) return checked;
  // A bare file name has no parent, so no folder is created and the file lands in the working
  // directory.
  if (path.has_parent_path()) {
    // Folder and write failures are reported with the Read kind too.
    if (auto dirs = platform::create_private_dirs(path.parent_path()); !dirs) {
      return std::unexpected(ConfigError::read(dirs.error()));
    }
  }
  auto text = config_to_toml(config);
  if (!text) return std::unexpected(text.error());
  // Replaced whole, so two programs writing the default file at once, or a
  // crash, never leave half a file behind.
  if (auto written = platform::write_file_atomically(path, *text); !written) {
    return std::unexpected(ConfigError::read(written.error()));
  }
  return {};
}

// Checks the bounds, all inclusive, and stops at the first failure. For example, a chunk size of
// 1048576 passes, and a scan interval of 90 fails because 90 % 60 is 30. A scan interval of
// 1209600 is the largest accepted.
std::expected<void, ConfigError> validate_backup_config(const BackupConfig& backup) {
  auto fail = [](std::string_view message) {
    return std::unexpected(ConfigError::invalid_backup(std::string(message)));
  };
  if (backup.chunk_size_bytes < 65'536 || backup.chunk_size_bytes > 4'194'304) {
    return fail("chunk_size_bytes must be between 64 KiB and 4 MiB");
  }
  // Both concurrency limits share one range and one message.
  for (std::uint64_t concurrency : {backup.max_concurrent_uploads, backup.max_concurrent_downloads}) {
    if (concurrency < 1 || concurrency > 32) return fail("upload/download concurrency must be between 1 and 32");
  }
  if (backup.compression_level < 1 || backup.compression_level > 22) {
    return fail("compression_level must be between 1 and 22");
  }
  if (backup.scan_interval_seconds < 60 || backup.scan_interval_seconds > 1'209'600 ||
      backup.scan_interval_seconds % 60 != 0) {
    return fail("scan_interval_seconds must be a whole number of minutes between 60 and 1209600 seconds");
  }
  // Any temp_dir value is refused, whatever it holds.
  if (backup.temp_dir) {
    return fail("temp_dir is unsupported; restore temporaries must stay beside the destination for atomic publication");
  }
  return {};
}

// The folder is only named here; data_dir and save_config create it when they need it.
std::expected<fs::path, ConfigError> config_dir() {
  auto roaming = platform::roaming_app_data_dir();
  if (!roaming) return std::unexpected(ConfigError::config_dir_not_found());
  return *roaming / kAppFolder;
}

std::expected<fs::path, ConfigError> default_config_path() {
  auto dir = config_dir();
  if (!dir) return dir;
  return *dir / "config.toml";
}

std::expected<fs::path, ConfigError> data_dir(const Config& config) {
  fs::path chosen;
  // A set but empty ORMAVEL_DATA_DIR counts as unset, so the configured folder or the config
  // folder is used.
  if (const char* env = std::getenv("ORMAVEL_DATA_DIR"); env != nullptr && env[0] != '\0') {
    chosen = env;
  } else if (config.daemon.data_dir) {
    chosen = *config.daemon.data_dir;
  } else if (auto app_dir = config_dir()) {
    chosen = *app_dir;
  } else {
    return std::unexpected(ConfigError::data_dir_not_found());
  }
  // The chosen folder is created on every call, so callers always get a folder that exists; a
  // failure is reported with the Read kind.
  if (auto created = platform::create_private_dirs(chosen); !created) {
    return std::unexpected(ConfigError::read(created.error()));
  }
  return chosen;
}

}  // namespace ormavel::core::config
