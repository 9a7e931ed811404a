// A path's own metadata, links not followed. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>

#include "ormavel/platform/files.h"

namespace ormavel::platform {

struct FileInfo {
  enum class Type { File, Directory, Link, Other };
  Type type = Type::Other;
  // A symbolic link or a name-surrogate reparse point (junction) counts as Link.
  bool read_only = false;  // Windows read-only attribute; Linux: no owner-write bit
  std::uint64_t size = 0;  // a link's own size, not its target's
  std::chrono::system_clock::time_point modified;
};

// The entry itself; a link is described, not followed.
[[nodiscard]] std::expected<FileInfo, IoError> entry_info(const std::filesystem::path& path);
// What the path leads to, links followed.
[[nodiscard]] std::expected<FileInfo, IoError> target_info(const std::filesystem::path& path);

}  // namespace ormavel::platform
