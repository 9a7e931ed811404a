// Finding, reading, checking and writing the configuration file, and the two
// per-user folders: the application directory (which holds `config.toml`) and
// the data directory (which holds every other file of the daemon).
//
// Plain synchronous functions without state of their own; each call reads the
// environment and the file system afresh. They change the process only through
// the files they write, so they are safe to call from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "ormavel/core/config/config.h"

namespace ormavel::core::config {

// The configuration of this process: the file named by ORMAVEL_CONFIG when that
// variable is present (even empty), else the first existing of `ormavel.toml`
// in the working directory and `default_config_path()`. With no file at all the
// defaults are returned, and written to `default_config_path()` when it resolves
// (a failed write is only a warning). A faulty file is an error, never skipped.
[[nodiscard]] std::expected<Config, ConfigError> load_config();

// The file `load_config` reads, by the same rules (ORMAVEL_CONFIG's value,
// else `ormavel.toml` of the working directory as an absolute path, else
// `default_config_path()` when it exists); none when it takes the defaults.
[[nodiscard]] std::optional<std::filesystem::path> config_file_in_use();

// Reads, parses and checks one file (`validate_backup_config`, then a present
// `storage_url` is refused).
[[nodiscard]] std::expected<Config, ConfigError> load_config_file(const std::filesystem::path& path);

// Checks `config` like `load_config_file` and writes its TOML text to `path`,
// creating missing parent folders (private to the user). Writes nothing and
// creates nothing when a check fails. The file is replaced whole, never seen
// half-written.
[[nodiscard]] std::expected<void, ConfigError> save_config(const Config& config, const std::filesystem::path& path);

// The first rule that `backup` breaks, as `InvalidBackup`.
[[nodiscard]] std::expected<void, ConfigError> validate_backup_config(const BackupConfig& backup);

// The application directory (`Ormavel` in the roaming application-data folder),
// or `ConfigDirNotFound`. Never created here.
[[nodiscard]] std::expected<std::filesystem::path, ConfigError> config_dir();

// `config_dir()` joined with `config.toml`.
[[nodiscard]] std::expected<std::filesystem::path, ConfigError> default_config_path();

// The data directory: ORMAVEL_DATA_DIR when not empty, else `daemon.data_dir`
// when present, else the application directory. Creates it (and missing
// parents) private to the user on every call and returns the path as chosen,
// relative or not. Fails with `DataDirNotFound` or `Read`.
[[nodiscard]] std::expected<std::filesystem::path, ConfigError> data_dir(const Config& config);

}  // namespace ormavel::core::config
