// Append-only files that other processes may read, write, rename and delete
// while they are open (what a log file needs), and the plain file operations
// that rotate them.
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
  static std::expected<AppendFile, IoError> open(const std::filesystem::path& path);

  // The file's size as the file system reports it now.
  std::expected<std::uint64_t, IoError> size() const;

  // One write call (repeated only when interrupted before writing anything);
  // returns how many bytes the file system took, which may be fewer than given.
  std::expected<std::size_t, IoError> write_some(std::span<const std::uint8_t> bytes);
  std::expected<std::size_t, IoError> write_some(std::string_view text) {
    return write_some({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }

 private:
  explicit AppendFile(File file) : file_(std::move(file)) {}
  File file_;
};

// Deletes a file; never a folder (that fails with the OS error for a folder).
// A missing file is an error (ENOENT) like any other.
std::expected<void, IoError> remove_file(const std::filesystem::path& path);

// Renames `from` to `to`, replacing a file at `to`; no flush.
std::expected<void, IoError> rename_file(const std::filesystem::path& from,
                                         const std::filesystem::path& to);

// Whether the file system can tell anything about `path` (any error counts as no).
bool path_exists(const std::filesystem::path& path);

}  // namespace ormavel::platform
