// The one place where the stores meet the configuration module: the
// configuration type and the data-directory lookup every path starts from.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "ormavel/core/config/config.h"

namespace ormavel::daemon::store {

using Config = core::config::Config;

// The data directory chosen by the configuration, created when missing, or
// the configuration error's display text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> configured_data_dir(const Config& config);

}  // namespace ormavel::daemon::store
