// The configuration record, its defaults, its error type and its TOML form.
//
// A `Config` is always complete: what a file leaves out holds the default below.
// Every function here is a pure function of its arguments and safe to call from
// any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ormavel/core/io_error.h"

namespace ormavel::core::config {

inline constexpr std::string_view kDefaultApiUrl = "https://api.ormavel.example/api/v1";

struct ServerConfig {
  std::string api_url{kDefaultApiUrl};
  // Refused when present: the service assigns storage endpoints per transfer.
  std::optional<std::string> storage_url;
  std::uint64_t timeout_seconds = 30;
  // Certificates are verified whatever this says; false only earns a warning.
  bool verify_tls = true;

  bool operator==(const ServerConfig&) const = default;
};

struct DaemonConfig {
  std::string bind_address = "127.0.0.1";
  std::uint16_t port = 18765;
  std::optional<std::filesystem::path> data_dir;
  bool auto_start = true;
  bool background_mode = true;

  bool operator==(const DaemonConfig&) const = default;
};

struct BackupConfig {
  std::uint64_t chunk_size_bytes = 4'194'304;
  std::uint64_t max_concurrent_uploads = 4;
  std::uint64_t max_concurrent_downloads = 4;
  std::uint64_t bandwidth_limit_bps = 0;
  bool compression_enabled = true;
  std::int32_t compression_level = 3;
  std::uint64_t scan_interval_seconds = 300;
  // Refused when present: restore temporaries stay beside their destination.
  std::optional<std::filesystem::path> temp_dir;

  bool operator==(const BackupConfig&) const = default;
};

struct LoggingConfig {
  std::string level = "info";
  bool log_to_file = true;
  std::optional<std::filesystem::path> log_file;
  std::uint64_t max_log_size_bytes = 10'485'760;
  std::uint64_t max_log_files = 5;

  bool operator==(const LoggingConfig&) const = default;
};

struct Config {
  ServerConfig server;
  DaemonConfig daemon;
  BackupConfig backup;
  LoggingConfig logging;

  bool operator==(const Config&) const = default;
};

// The error of every configuration function.
class ConfigError {
 public:
  enum class Kind { Read, Parse, Serialize, ConfigDirNotFound, DataDirNotFound, InvalidBackup, InvalidServer };

  static ConfigError read(IoError cause) { return ConfigError(Kind::Read, {}, std::move(cause)); }
  static ConfigError parse(std::string report) { return ConfigError(Kind::Parse, std::move(report)); }
  static ConfigError serialize(std::string detail) { return ConfigError(Kind::Serialize, std::move(detail)); }
  static ConfigError config_dir_not_found() { return ConfigError(Kind::ConfigDirNotFound); }
  static ConfigError data_dir_not_found() { return ConfigError(Kind::DataDirNotFound); }
  static ConfigError invalid_backup(std::string m) { return ConfigError(Kind::InvalidBackup, std::move(m)); }
  static ConfigError invalid_server(std::string m) { return ConfigError(Kind::InvalidServer, std::move(m)); }

  Kind kind() const { return kind_; }
  // The operating-system error of a `Read`.
  const IoError& io_error() const { return io_; }
  // The payload text of the other kinds: the reader's report, the writer's
  // complaint or the rule that failed.
  const std::string& detail() const { return detail_; }

  // The user-visible text, for example "Failed to read config file: No such file or directory (os error 2)".
  std::string message() const;

  bool operator==(const ConfigError&) const = default;

 private:
  explicit ConfigError(Kind kind, std::string detail = {}, IoError io = {})
      : kind_(kind), detail_(std::move(detail)), io_(std::move(io)) {}

  Kind kind_;
  std::string detail_;
  IoError io_;
};

// Reads a whole TOML document into a `Config`. Missing tables and keys take
// their defaults and unknown ones are skipped; a syntax error, a value of the
// wrong type or out of its key's range fails the whole reading with a `Parse`
// error whose report names the line and column, repeats the line and marks
// the faulty span. Values are not validated beyond type and range.
[[nodiscard]] std::expected<Config, ConfigError> parse_config_toml(std::string_view text);

// The file text of `config`: the four tables in order, every key that has a
// value, LF line ends. Fails with `Serialize` only for what TOML cannot hold
// (an integer above 2^63-1, a text or path that is not valid UTF-8).
[[nodiscard]] std::expected<std::string, ConfigError> config_to_toml(const Config& config);

}  // namespace ormavel::core::config
