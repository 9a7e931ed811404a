#include "ormavel/core/config/config.h"

namespace ormavel::core::config {

// Bytes that are not UTF-8.
Config config_with_unwritable_path() {
  Config config;
  config.daemon.data_dir = std::filesystem::path("/data/\xff");
  return config;
}

}  // namespace ormavel::core::config
