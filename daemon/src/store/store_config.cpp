/*
 * Resolves the data directory through the core configuration loader and turns its error into
 * display text, so the stores see only a string error.
 */
#include "store/store_config.h"

#include "ormavel/core/config/loading.h"

namespace ormavel::daemon::store {

std::expected<std::filesystem::path, std::string> configured_data_dir(const Config& config) {
  auto dir = core::config::data_dir(config);
  if (!dir) return std::unexpected(dir.error().message());
  return *dir;
}

}  // namespace ormavel::daemon::store
