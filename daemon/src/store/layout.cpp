/*
 * Maps the daemon's on-disk layout onto paths below the configured data directory, and resolves
 * that directory again on every call. The two resolver functions both wrap `configured_data_dir`
 * and differ only in the error type they report, so callers on the state side and on the I/O side
 * can each pass a failure on unchanged. Snapshot folders are checked and then created on demand
 * with `platform::create_private_dirs`, while file paths are only computed.
 */
#include "store/layout.h"

#include <fmt/format.h>

#include "ormavel/core/crypto/digest.h"
#include "ormavel/platform/files.h"
#include "store/atomic_write.h"

namespace ormavel::daemon::store {

std::expected<std::filesystem::path, StateError> resolve_data_dir(const Config& config) {
  auto dir = configured_data_dir(config);
  if (!dir) return std::unexpected(StateError{StateError::DataDir{dir.error()}});
  return *dir;
}

std::expected<std::filesystem::path, IoError> data_dir_path(const Config& config) {
  auto dir = configured_data_dir(config);
  if (!dir) return std::unexpected(IoError::other(dir.error()));
  return *dir;
}

std::string profile_dir_name(std::string_view subscriber_type, std::string_view subscriber_id) {
  std::string_view word = "subscriber";
  if (subscriber_type == "user") word = "user";
  if (subscriber_type == "organization") word = "organization";
  // Hashing the type together with the id keeps equal ids of different types apart, so "user:42"
  // and "organization:42" give different keys. Any unlisted type, such as "team", falls back to
  // the "subscriber" word.
  std::string input = fmt::format("{}:{}", subscriber_type, subscriber_id);
  return fmt::format("{}-{}", word, core::crypto::sha256_hex(input).substr(0, 32));
}

bool is_path_component(std::string_view name) {
  // The explicit length 3 keeps the NUL inside the set; a plain literal would end before it.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::expected<std::filesystem::path, StateError> profile_file_path(
    const Config& config, const std::optional<std::string>& profile, std::string_view file) {
  auto dir = resolve_data_dir(config);
  if (!dir) return std::unexpected(dir.error());
  if (!profile) return *dir / file;
  return *dir / "subscribers" / *profile / file;
}

std::expected<std::filesystem::path, IoError> subscriber_snapshots_dir(const Config& config,
                                                                       const StateCells& cells) {
  auto profile = active_profile_dir(cells);
  if (!profile) return std::unexpected(IoError::other("No authenticated subscriber profile"));
  auto data = data_dir_path(config);
  if (!data) return std::unexpected(data.error());
  auto dir = *data / "subscribers" / *profile / "snapshots";
  if (auto created = platform::create_private_dirs(dir); !created) {
    return std::unexpected(created.error());
  }
  return dir;
}

std::expected<std::filesystem::path, IoError> snapshot_dir(const Config& config,
                                                           const StateCells& cells,
                                                           std::string_view name) {
  // The name is checked before anything is created, so a refused name leaves no folders on disk.
  if (!is_path_component(name)) {
    return std::unexpected(
        IoError::other(fmt::format("Invalid snapshot directory name {}", quoted_path(std::string(name)))));
  }
  auto snapshots = subscriber_snapshots_dir(config, cells);
  if (!snapshots) return snapshots;
  auto dir = *snapshots / name;
  if (auto created = platform::create_private_dirs(dir); !created) {
    return std::unexpected(created.error());
  }
  return dir;
}

}  // namespace ormavel::daemon::store
