// File-system facilities whose semantics differ between operating systems:
// owner-only files and folders, and writes that survive a crash once reported.
//
// Linux: folders 0700, files created 0600 with O_CREAT|O_EXCL|O_NOFOLLOW,
// durability through fsync of the file and of its folder.
// Windows: a protected access list with one entry, full access for the
// current user (folders pass it on to what is created in them); durability
// through FlushFileBuffers and MoveFileExW with MOVEFILE_WRITE_THROUGH. Error
// codes are Windows system error codes where Linux has errno values.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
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
#ifdef _WIN32
  using Native = std::intptr_t;  // a HANDLE; -1 is INVALID_HANDLE_VALUE
#else
  using Native = int;  // a file descriptor
#endif

  File() = default;
  explicit File(Native fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return fd_ != -1; }
  Native native_handle() const { return fd_; }

  [[nodiscard]] std::expected<void, IoError> write_all(std::span<const std::uint8_t> bytes);
  [[nodiscard]] std::expected<void, IoError> write_all(std::string_view text) {
    return write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  // Flushes the file's data and metadata to the device.
  [[nodiscard]] std::expected<void, IoError> sync();
  [[nodiscard]] std::expected<void, IoError> close();

 private:
  Native fd_ = -1;
};

// Creates `path` and any missing parents; folders this call creates are
// private to the current user. An existing folder is left as it is.
[[nodiscard]] std::expected<void, IoError> create_private_dirs(const std::filesystem::path& path);

// Makes an existing folder or file private to the current user (0700 / 0600).
[[nodiscard]] std::expected<void, IoError> make_private(const std::filesystem::path& path);

// Creates a new file readable and writable only by its owner from the first
// byte. Fails with EEXIST (Windows: ERROR_FILE_EXISTS) when anything exists at
// `path`, and never follows a symbolic link there.
[[nodiscard]] std::expected<File, IoError> create_private_file(const std::filesystem::path& path);

// Reads the whole content of the file at `path` (following symbolic links).
[[nodiscard]] std::expected<std::string, IoError> read_file(const std::filesystem::path& path);

// Flushes a folder's entries (a rename or a new file in it) to the device.
[[nodiscard]] std::expected<void, IoError> sync_directory(const std::filesystem::path& path);

// Renames `from` over `to` and flushes the folder of `to`, so a rename that
// returned success survives a crash.
[[nodiscard]] std::expected<void, IoError> rename_durably(const std::filesystem::path& from,
                                                          const std::filesystem::path& to);

// Like `rename_durably`, but fails with EEXIST, changing nothing, when anything
// exists at `to`: publishes a complete file under a name that only one of
// several racing writers may take.
[[nodiscard]] std::expected<void, IoError> rename_durably_no_replace(const std::filesystem::path& from,
                                                                     const std::filesystem::path& to);

// Deletes a file; never a folder (that fails with the OS error for a folder).
// A missing file is an error (ENOENT) like any other.
[[nodiscard]] std::expected<void, IoError> remove_file(const std::filesystem::path& path);

// Renames `from` to `to`, replacing a file at `to`; no flush.
[[nodiscard]] std::expected<void, IoError> rename_file(const std::filesystem::path& from,
                                                       const std::filesystem::path& to);

// Whether the file system can tell anything about `path`, links followed (any error counts as no).
bool path_exists(const std::filesystem::path& path);

enum class ExistingFile { Replace, Keep };

// How `write_file_atomically` names, reports and finishes its work.
struct AtomicWriteOptions {
  // Replace: the new file takes the place of whatever file is there. Keep: the
  // write fails with EEXIST, changing nothing, when anything stands at the path.
  ExistingFile existing = ExistingFile::Replace;
  // The temporary file is "<file name>.tmp" + six random letters or digits beside
  // the target, or, with `hidden_temporary_name`, ".tmp" + six in the target's folder.
  bool hidden_temporary_name = false;
  // How many random names are tried while they are taken; after the last one the
  // write fails with `names_taken`, or with EEXIST when that is empty.
  int name_attempts = 1;
  std::function<IoError(const std::filesystem::path& folder)> names_taken{};
  // Gives the error for a failure to create or write the temporary file; empty: the cause as it is.
  std::function<IoError(const IoError& cause, const std::filesystem::path& temporary)> temporary_file_error{};
  // A folder flush that fails after the rename has put the new content in place:
  // empty, the write fails; otherwise this is told and the write succeeds.
  std::function<void(const std::filesystem::path& folder, const IoError& cause)> folder_flush_failed{};
};

// Writes `bytes` to a new private temporary file beside `path`, flushes and closes
// it, renames it to `path` and flushes the folder, so that no reader ever sees a
// half-written file and the content survives a crash once the call returned
// success. Creates no folder. On failure the temporary file is removed and
// `path` is unchanged. Any thread; concurrent writers of one path each use their
// own temporary file and the last rename wins.
[[nodiscard]] std::expected<void, IoError> write_file_atomically(const std::filesystem::path& path,
                                                                 std::span<const std::uint8_t> bytes,
                                                                 const AtomicWriteOptions& options = {});
[[nodiscard]] inline std::expected<void, IoError> write_file_atomically(const std::filesystem::path& path,
                                                                        std::string_view text,
                                                                        const AtomicWriteOptions& options = {}) {
  return write_file_atomically(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, options);
}

}  // namespace ormavel::platform
