#include "ormavel/platform/known_folders.h"

#include <cstdlib>
#include <string_view>

namespace ormavel::platform {

std::optional<std::filesystem::path> roaming_app_data_dir() {
  // The base-directory rules ignore an empty or relative XDG_CONFIG_HOME.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home) / ".config";
  }
  return std::nullopt;
}

}  // namespace ormavel::platform
