/*
 * Takes a non-blocking exclusive lock on a whole file on Windows, creating the file with
 * owner-only access when it is missing. The open shares everything, so the lock, not the sharing
 * mode, keeps other holders out. The lock stays with the handle that the returned FileLock
 * receives.
 */
#include "ormavel/platform/file_lock.h"

#include <windows.h>

#include "owner_only_windows.h"

namespace ormavel::platform {

std::expected<FileLock, FileLockError> FileLock::try_lock_exclusive(const std::filesystem::path& path) {
  auto access = OwnerOnlyAccess::build(OwnerOnlyAccess::Target::File);
  if (!access) return std::unexpected(FileLockError{FileLockError::Kind::Open, access.error()});
  HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, (*access)->attributes(),
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return std::unexpected(FileLockError{FileLockError::Kind::Open, IoError::last()});
  }
  File file(reinterpret_cast<File::Native>(handle));
  // Byte-range locks belong to the handle, so a second handle in this process is refused too.
  OVERLAPPED whole_file{};
  // Offset 0 with length MAXDWORD:MAXDWORD covers every byte the file has or could grow to.
  // LOCKFILE_FAIL_IMMEDIATELY turns a held lock into ERROR_LOCK_VIOLATION instead of a wait.
  if (!::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                    &whole_file)) {
    const IoError error = IoError::last();
    // Only a held lock maps to Held; any other failure is LockFailed, and the handle closes with
    // `file`.
    const auto kind = error.os_error == ERROR_LOCK_VIOLATION ? FileLockError::Kind::Held
                                                             : FileLockError::Kind::LockFailed;
    return std::unexpected(FileLockError{kind, error});
  }
  return FileLock(std::move(file));
}

}  // namespace ormavel::platform
