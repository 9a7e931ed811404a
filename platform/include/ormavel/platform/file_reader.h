// Reading a file that other programs may go on writing, renaming or deleting
// (opened with full sharing where the OS distinguishes it). Not thread-safe per File.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include "ormavel/core/io_error.h"
#include "ormavel/platform/files.h"

namespace ormavel::platform {

[[nodiscard]] std::expected<File, IoError> open_for_shared_reading(const std::filesystem::path& path);

// Reads up to `out.size()` bytes; 0 means the end of the file.
[[nodiscard]] std::expected<std::size_t, IoError> read_some(File& file, std::span<std::uint8_t> out);

// Moves the read position to `offset` from the start.
[[nodiscard]] std::expected<void, IoError> seek_to(File& file, std::uint64_t offset);

// True when the error says that the path does not exist.
bool is_not_found(const IoError& error);

}  // namespace ormavel::platform
