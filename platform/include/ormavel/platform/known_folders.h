// The per-user folders that the operating system names for applications.
//
// Linux: the roaming application-data folder is $XDG_CONFIG_HOME when it is an
// absolute path, else $HOME/.config. Reads the environment on every call.
// Windows: the known folder FOLDERID_RoamingAppData.
#pragma once

#include <filesystem>
#include <optional>

namespace ormavel::platform {

// The user's roaming application-data folder, or none when it cannot be resolved.
// The folder is not created and may not exist.
std::optional<std::filesystem::path> roaming_app_data_dir();

}  // namespace ormavel::platform
