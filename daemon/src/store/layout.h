// Where the daemon's local files lie. Everything starts from the data
// directory; each subscriber profile has its own directory under
// "subscribers", named by its profile key. Nothing here caches: every call
// resolves (and, when missing, creates) the data directory anew.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/cells.h"
#include "store/state_error.h"
#include "store/store_config.h"

namespace ormavel::daemon::store {

// The data directory, or `DataDir` with the configuration error's text.
[[nodiscard]] std::expected<std::filesystem::path, StateError> resolve_data_dir(const Config& config);

// The data directory, or an I/O error whose text is the configuration error's.
[[nodiscard]] std::expected<std::filesystem::path, IoError> data_dir_path(const Config& config);

// The profile key: "user", "organization" or "subscriber", "-", and the first
// 32 hex digits of SHA-256(type ":" id). The type is compared byte for byte.
std::string profile_dir_name(std::string_view subscriber_type, std::string_view subscriber_id);

// True when `name` names one entry inside a folder: not empty, not "." or
// "..", and free of "/", "\" and NUL. Ids that become folder names must pass.
bool is_path_component(std::string_view name);

// <data>/subscribers/<profile>/<file>, or <data>/<file> without a profile.
[[nodiscard]] std::expected<std::filesystem::path, StateError> profile_file_path(
    const Config& config, const std::optional<std::string>& profile, std::string_view file);

// The active profile's "snapshots" folder, created when missing. Without an
// active profile: "No authenticated subscriber profile", and nothing is created.
[[nodiscard]] std::expected<std::filesystem::path, IoError> subscriber_snapshots_dir(const Config& config,
                                                                                     const StateCells& cells);

// The folder `name` (a backup plan's id) inside it, created when missing.
// A name that is not a single path component is refused.
[[nodiscard]] std::expected<std::filesystem::path, IoError> snapshot_dir(const Config& config, const StateCells& cells,
                                                                         std::string_view name);

}  // namespace ormavel::daemon::store
