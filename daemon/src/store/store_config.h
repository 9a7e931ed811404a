// The one place where the stores meet the configuration module: the
// configuration type and the data-directory lookup they start every path from.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace ormavel::daemon::store {

// The configuration values the stores read. Stands in for the daemon's
// configuration record until that record is available to this library.
struct Config {
  std::optional<std::filesystem::path> data_dir;  // daemon section's `data_dir`
  bool auto_start = false;                        // daemon section's `auto_start`
  std::uint64_t bandwidth_limit_bps = 0;          // backup section's `bandwidth_limit_bps`
};

// The data directory chosen by the configuration, created when missing, or
// the configuration error's display text.
std::expected<std::filesystem::path, std::string> configured_data_dir(const Config& config);

}  // namespace ormavel::daemon::store
