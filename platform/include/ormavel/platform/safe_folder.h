// Folders walked by descriptors so that no symbolic link (or, on Windows, no
// reparse point) in the way is ever followed: the restore's target and
// source trees. A folder is opened once and every path below it is reached
// name by name from that open folder, so a link planted or swapped in while
// the work runs cannot redirect a read or a write outside the tree.
//
// Names handed to these functions are single path components that the
// caller has checked (no separator, no NUL, not "." or ".."; on Windows none
// of the characters a Windows name cannot hold either). Finding a link in the
// way fails with kLinkInTheWay. Objects are movable, not copyable; each one is
// used by one thread at a time, but a const SafeFolder may be shared.
//
// Windows: every entry carrying the reparse-point attribute (junctions and
// symbolic links) counts as a link; error codes are Windows system error
// codes where Linux has errno values.
#pragma once

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ormavel/core/io_error.h"
#include "ormavel/platform/files.h"

namespace ormavel::platform {

using core::IoError;

// The os_error of a walk refused because a link stood in the way: ELOOP, on
// Windows ERROR_CANT_RESOLVE_FILENAME.
#ifdef _WIN32
inline constexpr int kLinkInTheWay = 1921;
#else
inline constexpr int kLinkInTheWay = ELOOP;
#endif

// Whether any existing component of `path`, the last one included, is a link
// itself; components that do not exist end nothing (the check goes on with
// their parents). Fails only when a component cannot be examined.
std::expected<bool, IoError> has_link_on_path(const std::filesystem::path& path);

// How many files the process may hold open at once: the soft descriptor
// limit on Linux; Windows sets no limit that a restore could reach.
std::uint64_t open_file_limit();

// Raises the soft descriptor limit to the hard one, at most 65,536, where it
// is lower (a desktop session's 1,024 would keep restore batches small);
// nothing on Windows. Call once at the start, before threads open files.
void raise_open_file_limit();

// A last-write time: seconds since 1970-01-01 00:00:00 UTC and nanoseconds.
struct FileTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};

class TemporaryFile;

// An open folder.
class SafeFolder {
 public:
  SafeFolder() = default;
  SafeFolder(SafeFolder&& other) noexcept;
  SafeFolder& operator=(SafeFolder&& other) noexcept;
  SafeFolder(const SafeFolder&) = delete;
  SafeFolder& operator=(const SafeFolder&) = delete;
  ~SafeFolder();

  // Opens the existing folder at the absolute `path`, every component of it
  // without following a link (ELOOP when one is a link, ENOTDIR when one is
  // not a folder).
  static std::expected<SafeFolder, IoError> open(const std::filesystem::path& path);
  // Opens the folder at `path` following links on the way: for a folder of
  // the program's own (its data folder), below which the walk is strict again.
  static std::expected<SafeFolder, IoError> open_trusted(const std::filesystem::path& path);

  // The path this folder was reached by (for messages only).
  const std::filesystem::path& path() const { return path_; }

  // The folder `names` below this one; with `create`, each missing folder is
  // made on the way (mode 0777 less the umask). Empty `names`: this folder
  // again. Any thread.
  std::expected<SafeFolder, IoError> open_folder(std::span<const std::string> names, bool create) const;

  // Opens the file `name` of this folder for reading, never through a link.
  std::expected<File, IoError> open_file(std::string_view name) const;

  // What `name` in this folder is, the entry itself (links not followed).
  // ENOENT when it does not exist.
  enum class EntryKind { File, Folder, Link, Other };
  struct Entry {
    std::string name;
    EntryKind kind = EntryKind::Other;
    std::uint64_t size = 0;
    bool read_only = false;  // no write bit at all
    FileTime modified;
  };
  std::expected<Entry, IoError> entry(std::string_view name) const;
  // Every entry of this folder, in the order the file system lists them
  // ("." and ".." left out).
  std::expected<std::vector<Entry>, IoError> list() const;

  // Creates a new temporary file ".tmp" + six characters of A-Z, a-z, 0-9 in
  // this folder, exclusively (an existing name is never opened), trying up to
  // `attempts` names. All names taken: EEXIST with `names_exhausted` set.
  struct TemporaryError {
    IoError cause;
    bool names_exhausted = false;
    std::filesystem::path path;  // the temporary file's path, or the folder's when exhausted
  };
  std::expected<TemporaryFile, TemporaryError> create_temporary(int attempts = 65'536) const;

  // The folder's own read-only state: without any write bit when
  // `read_only`, else with the owner's. Set-user-id, set-group-id and sticky
  // bits are cleared; no other bit is added.
  std::expected<void, IoError> set_read_only(bool read_only) const;
  std::expected<void, IoError> set_modified(FileTime time) const;
  // Flushes the folder's entries to the device.
  std::expected<void, IoError> sync() const;

 private:
  SafeFolder(std::intptr_t handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}
  friend class TemporaryFile;
  std::intptr_t handle_ = -1;
  std::filesystem::path path_;
};

// A temporary file beside its destination, owned until published: it is
// removed when dropped (or discarded) unless `publish_as` moved it into place.
class TemporaryFile {
 public:
  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  const std::string& name() const { return name_; }
  std::filesystem::path path() const { return folder_path_ / name_; }

  // Writes all of `bytes` at `offset`.
  std::expected<void, IoError> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Starts writing the bytes at `offset` .. `offset + length` to the device
  // without waiting, so that a later `sync` has less left to wait for. Only
  // a hint: it promises nothing, and a failure to start is not reported.
  void start_writeback(std::uint64_t offset, std::uint64_t length);
  // Forces the file's data to the device.
  std::expected<void, IoError> sync();
  // Forces the data and metadata of every file in `files` to the device,
  // together where the platform can do that cheaper than file by file (on
  // Linux one flush of each file system they lie on). The first failure;
  // after one, none of the files counts as flushed.
  static std::expected<void, IoError> sync_together(std::span<TemporaryFile* const> files);
  std::expected<std::uint64_t, IoError> size() const;
  // As SafeFolder::set_read_only; a file never gets an execute bit.
  std::expected<void, IoError> set_read_only(bool read_only);
  // Sets the last-write time; the access time stays.
  std::expected<void, IoError> set_modified(FileTime time);

  // Renames the file over `name` in its folder, replacing a file there, and
  // flushes the folder unless `flush_folder` is false (the caller then
  // flushes it with SafeFolder::sync before the rename counts as lasting;
  // many renames into one folder can share that flush). With
  // ReadOnlyTarget::Refuse the rename is refused with EACCES, changing
  // nothing, when the file at `name` has no write bit (the Windows rename
  // refuses a read-only destination); with Replace that file is replaced
  // too. A folder at `name` fails as the OS says. A link at `name` is
  // replaced itself, never followed. After success the file is no longer
  // owned here; after a failure it still is.
  enum class ReadOnlyTarget { Refuse, Replace };
  std::expected<void, IoError> publish_as(std::string_view name, bool flush_folder = true,
                                          ReadOnlyTarget read_only_target = ReadOnlyTarget::Refuse);
  // Closes and removes the file now; errors ignored.
  void discard();

 private:
  friend class SafeFolder;
  TemporaryFile(std::intptr_t file, std::intptr_t folder, std::string name, std::filesystem::path folder_path);
  std::intptr_t file_ = -1;
  std::intptr_t folder_ = -1;  // its own handle of the folder
  std::string name_;
  std::filesystem::path folder_path_;
  std::uint64_t created_ = 0;  // order of creation in this process (for sync_together)
};

}  // namespace ormavel::platform
