// Append-only files that other processes may read, write, rename and delete
// while they are open (what a log file needs). The plain file operations that
// rotate them are in files.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "ormavel/core/io_error.h"
#include "ormavel/platform/files.h"

namespace ormavel::platform {

// A file opened for appending. Not thread-safe; the owner serialises writes.
class AppendFile {
 public:
  // Opens `path` for appending, creating it (owner-only) when missing.
  [[nodiscard]] static std::expected<AppendFile, IoError> open(const std::filesystem::path& path);

  // The file's size as the file system reports it now.
  [[nodiscard]] std::expected<std::uint64_t, IoError> size() const;

  // One write call (repeated only when interrupted before writing anything);
  // returns how many bytes the file system took, which may be fewer than given.
  [[nodiscard]] std::expected<std::size_t, IoError> write_some(std::span<const std::uint8_t> bytes);
  [[nodiscard]] std::expected<std::size_t, IoError> write_some(std::string_view text) {
    return write_some({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }

 private:
  explicit AppendFile(File file) : file_(std::move(file)) {}
  File file_;
};

}  // namespace ormavel::platform
