// An exclusive lock on a whole file, held across processes and released when
// the holder closes it or dies. Never waits. A second lock on the same file
// fails also from the same process (Linux: flock, not POSIX record locks;
// Windows: LockFileEx on the whole file, which binds the lock to the handle).
#pragma once

#include <expected>
#include <filesystem>

#include "ormavel/core/io_error.h"
#include "ormavel/platform/files.h"

namespace ormavel::platform {

// Why a lock was not obtained.
struct FileLockError {
  enum class Kind {
    Open,       // the file could not be opened or created
    Held,       // another handle holds the lock
    LockFailed, // the lock call failed for another reason
  };
  Kind kind;
  IoError cause;
};

// Holds the lock while it lives. Movable, not copyable.
class FileLock {
 public:
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  // Opens `path` for reading and writing (created when missing, never
  // truncated) and locks it exclusively. The parent folder must exist.
  [[nodiscard]] static std::expected<FileLock, FileLockError> try_lock_exclusive(const std::filesystem::path& path);

 private:
  explicit FileLock(File file) : file_(std::move(file)) {}
  File file_;
};

}  // namespace ormavel::platform
