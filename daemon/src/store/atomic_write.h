// Replacing a file so that a reader sees either its complete old content or
// its complete new content, and the new content survives a crash once the
// call has returned success.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "ormavel/core/io_error.h"

namespace ormavel::daemon::store {

using core::IoError;

// The platform's atomic write with the store's temporary names and texts:
// writes `bytes` to a new owner-only temporary file ".tmp" + six random
// letters or digits beside `target`, flushes it and renames it over `target`,
// then flushes the folder, warning in the log when only that flush fails.
// Creates no folder: a missing parent fails.
// On failure the temporary file is removed and `target` is unchanged.
// Safe to call from any thread; concurrent writes of one target each use
// their own temporary file and the last rename wins.
[[nodiscard]] std::expected<void, IoError> write_atomically(const std::filesystem::path& target,
                                                            std::span<const std::uint8_t> bytes);
[[nodiscard]] inline std::expected<void, IoError> write_atomically(const std::filesystem::path& target,
                                                                   std::string_view bytes) {
  return write_atomically(target, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// A path as the write errors show it: in double quotes, with backslashes,
// quotes and control characters escaped.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace ormavel::daemon::store
