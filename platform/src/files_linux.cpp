/*
 * The Linux file backend provides the File descriptor wrapper, private folders and files,
 * whole-file reads, folder flushes, renames and existence checks. Privacy means mode 0700 for
 * folders and 0600 for files, forced with chmod after creation because the umask can narrow them.
 * Reads and writes retry EINTR, and other failures become IoError from errno.
 */
#include "ormavel/platform/files.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files_backend.h"

namespace ormavel::platform {

bool backend::is_already_exists(const IoError& error) { return error.os_error == EEXIST; }

std::expected<void, IoError> backend::rename_no_replace(const std::filesystem::path& from,
                                                        const std::filesystem::path& to) {
  // RENAME_NOREPLACE makes the kernel refuse with EEXIST when `to` exists, as part of the same
  // atomic rename.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(IoError::last());
  }
  return {};
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The old descriptor is closed before taking the other's; the self check keeps a self-move
    // from closing its own descriptor.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, IoError> File::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    // A short write advances the span, and the loop writes the rest.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, IoError> File::sync() {
  if (::fsync(fd_) != 0) return std::unexpected(IoError::last());
  return {};
}

std::expected<void, IoError> File::close() {
  // The descriptor is cleared before closing, so the destructor never closes it again after a
  // failed close.
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return std::unexpected(IoError::last());
  return {};
}

std::expected<void, IoError> create_private_dirs(const std::filesystem::path& path) {
  if (path.empty()) return {};
  struct stat st{};
  // stat follows links, so a link to a folder counts as a folder.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(IoError::from_os(ENOTDIR));
  }
  // Parents are created first, root-most first; the root is its own parent, which ends the
  // recursion.
  if (path.has_parent_path() && path.parent_path() != path) {
    if (auto parent = create_private_dirs(path.parent_path()); !parent) return parent;
  }
  // EEXIST is accepted, so a folder made concurrently by another caller still succeeds and still
  // gets the chmod.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(IoError::last());
  // mkdir applies the umask; the folder must be private whatever it is.
  if (::chmod(path.c_str(), 0700) != 0) return std::unexpected(IoError::last());
  return {};
}

std::expected<void, IoError> make_private(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::last());
  mode_t mode = S_ISDIR(st.st_mode) ? 0700 : 0600;
  // The 07777 mask includes the setuid, setgid and sticky bits, so a 0755 or a 02700 folder is
  // changed while an exact 0700 is left alone.
  if ((st.st_mode & 07777) != mode && ::chmod(path.c_str(), mode) != 0) {
    return std::unexpected(IoError::last());
  }
  return {};
}

std::expected<File, IoError> create_private_file(const std::filesystem::path& path) {
  // O_EXCL with O_NOFOLLOW refuses any existing name, a link included.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(IoError::last());
  File file(fd);
  // The umask may have taken the owner's write bit; the file must be 0600 whatever it is.
  if (::fchmod(fd, 0600) != 0) {
    // The error is saved before unlink can overwrite errno; the descriptor closes with `file`.
    IoError error = IoError::last();
    ::unlink(path.c_str());
    return std::unexpected(error);
  }
  return file;
}

std::expected<std::string, IoError> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last());
  File file(fd);
  std::string content;
  char buffer[16384];
  for (;;) {
    // Reads 16 KiB at a time and appends each chunk until read returns 0.
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

std::expected<void, IoError> sync_directory(const std::filesystem::path& path) {
  // The folder is opened read-only and fsynced so that entries created or renamed in it reach the
  // disk.
  int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last());
  File dir(fd);
  return dir.sync();
}

std::expected<void, IoError> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(IoError::last());
  return {};
}

std::expected<void, IoError> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::last());
  return {};
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  // Any stat failure, whether a missing path, a dangling link or a denied lookup, reads as false.
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace ormavel::platform
