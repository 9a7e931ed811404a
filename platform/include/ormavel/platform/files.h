// File-system facilities whose semantics differ between operating systems:
// owner-only files and folders, and writes that survive a crash once reported.
//
// Linux: folders 0700, files created 0600 with O_CREAT|O_EXCL|O_NOFOLLOW,
// durability through fsync of the file and of its folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "ormavel/core/io_error.h"

namespace ormavel::platform {

using core::IoError;

// An open file owned by this object (closed on destruction). Not thread-safe.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return fd_ >= 0; }
  int native_handle() const { return fd_; }

  std::expected<void, IoError> write_all(std::span<const std::uint8_t> bytes);
  std::expected<void, IoError> write_all(std::string_view text) {
    return write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  // Flushes the file's data and metadata to the device.
  std::expected<void, IoError> sync();
  std::expected<void, IoError> close();

 private:
  int fd_ = -1;
};

// Creates `path` and any missing parents; folders this call creates are
// private to the current user. An existing folder is left as it is.
std::expected<void, IoError> create_private_dirs(const std::filesystem::path& path);

// Makes an existing folder or file private to the current user (0700 / 0600).
std::expected<void, IoError> make_private(const std::filesystem::path& path);

// Creates a new file readable and writable only by its owner from the first
// byte. Fails with EEXIST when anything exists at `path`, and never follows a
// symbolic link there.
std::expected<File, IoError> create_private_file(const std::filesystem::path& path);

// Reads the whole content of the file at `path` (following symbolic links).
std::expected<std::string, IoError> read_file(const std::filesystem::path& path);

// Flushes a folder's entries (a rename or a new file in it) to the device.
std::expected<void, IoError> sync_directory(const std::filesystem::path& path);

// Renames `from` over `to` and flushes the folder of `to`, so a rename that
// returned success survives a crash.
std::expected<void, IoError> rename_durably(const std::filesystem::path& from,
                                            const std::filesystem::path& to);

// Like `rename_durably`, but fails with EEXIST, changing nothing, when anything
// exists at `to`: publishes a complete file under a name that only one of
// several racing writers may take.
std::expected<void, IoError> rename_durably_no_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to);

enum class ExistingFile { Replace, Keep };

// Writes `content` to a new private temporary file beside `path`, flushes it
// and renames it to `path`, so no reader ever sees a half-written file. With
// `ExistingFile::Keep` it fails with EEXIST, changing nothing, when anything
// stands at `path`. The temporary file is removed on failure.
std::expected<void, IoError> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                                   ExistingFile existing);

}  // namespace ormavel::platform
