#include "ormavel/platform/file_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

namespace ormavel::platform {

std::expected<FileLock, FileLockError> FileLock::try_lock_exclusive(
    const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(FileLockError{FileLockError::Kind::Open, IoError::last()});
  File file(fd);
  // Each open file description has its own flock, so a second open of the
  // same file in this process is refused like another process would be.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    auto kind = errno == EWOULDBLOCK ? FileLockError::Kind::Held : FileLockError::Kind::LockFailed;
    return std::unexpected(FileLockError{kind, IoError::last()});
  }
  return FileLock(std::move(file));
}

}  // namespace ormavel::platform
