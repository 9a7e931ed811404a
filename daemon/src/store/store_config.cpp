#include "store/store_config.h"

#include <cstdlib>

#include "ormavel/platform/files.h"

namespace ormavel::daemon::store {

std::expected<std::filesystem::path, std::string> configured_data_dir(const Config& config) {
  std::filesystem::path dir;
  const char* env = std::getenv("ORMAVEL_DATA_DIR");
  if (env != nullptr && *env != '\0') {
    dir = env;
  } else if (config.data_dir) {
    dir = *config.data_dir;
  } else {
    return std::unexpected(std::string("Data directory not found"));
  }
  if (auto created = platform::create_private_dirs(dir); !created) {
    return std::unexpected("Failed to create data directory: " + created.error().message());
  }
  return dir;
}

}  // namespace ormavel::daemon::store
