// The operating-system side of the installer hand-over: its new file, its
// check read and its start.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "ormavel/platform/files.h"

namespace ormavel::ui::update {

// A new file for writing only, never over an existing name or through a link.
// Linux: O_CREAT|O_EXCL|O_NOFOLLOW, mode 0700, so the installer can be started.
std::expected<platform::File, core::IoError> create_installer_file(const std::filesystem::path& path);

}  // namespace ormavel::ui::update
