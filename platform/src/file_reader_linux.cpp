/*
 * Opens files read-only on Linux and reads or seeks them in caller-sized steps. read_some returns
 * zero at end of file and may return fewer bytes than asked, and seek_to sets an absolute offset.
 * is_not_found recognises ENOENT.
 */
#include "ormavel/platform/file_reader.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace ormavel::platform {

std::expected<File, IoError> open_for_shared_reading(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last());
  return File(fd);
}

std::expected<std::size_t, IoError> read_some(File& file, std::span<std::uint8_t> out) {
  for (;;) {
    ssize_t n = ::read(file.native_handle(), out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // An interrupted read is retried; any other error is returned.
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
}

std::expected<void, IoError> seek_to(File& file, std::uint64_t offset) {
  if (::lseek(file.native_handle(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return std::unexpected(IoError::last());
  }
  return {};
}

bool is_not_found(const IoError& error) { return error.os_error == ENOENT; }

}  // namespace ormavel::platform
