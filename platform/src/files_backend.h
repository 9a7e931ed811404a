// What the shared file code (files.cpp) needs of each system's backend.
#pragma once

#include <expected>
#include <filesystem>

#include "ormavel/core/io_error.h"

namespace ormavel::platform::backend {

// True when the error says that something already stands at the path.
bool is_already_exists(const core::IoError& error);

// Renames `from` to `to`, failing as `is_already_exists` tells when anything
// stands at `to`; no flush.
[[nodiscard]] std::expected<void, core::IoError> rename_no_replace(const std::filesystem::path& from,
                                                                   const std::filesystem::path& to);

}  // namespace ormavel::platform::backend
