/*
 * Opens a file for appending on Linux and reports its size and how many bytes one write took.
 * O_APPEND makes each write land at the file's end. write_some may take fewer bytes than given, so
 * callers loop on its count.
 */
#include "ormavel/platform/append_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ormavel::platform {

std::expected<AppendFile, IoError> AppendFile::open(const std::filesystem::path& path) {
  // Mode 0600 applies only when the file is created, and the umask may narrow it; an existing file
  // keeps its own mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(IoError::last());
  return AppendFile(File(fd));
}

std::expected<std::uint64_t, IoError> AppendFile::size() const {
  struct stat st{};
  if (::fstat(file_.native_handle(), &st) != 0) return std::unexpected(IoError::last());
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<std::size_t, IoError> AppendFile::write_some(std::span<const std::uint8_t> bytes) {
  for (;;) {
    ssize_t n = ::write(file_.native_handle(), bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
}

}  // namespace ormavel::platform
