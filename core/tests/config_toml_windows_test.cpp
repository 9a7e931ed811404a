#include "ormavel/core/config/config.h"

namespace ormavel::core::config {

// A lone surrogate: UTF-16 that is not well-formed.
Config config_with_unwritable_path() {
  Config config;
  config.daemon.data_dir = std::filesystem::path(std::wstring(L"C:\\data\\") + wchar_t(0xD800));
  return config;
}

}  // namespace ormavel::core::config
