/*
 * Fills the shared FileInfo from lstat or stat: entry_info describes a link itself, and
 * target_info describes what it points to. The type, the owner-write bit, the size and the
 * modification time at nanosecond precision are copied from the stat record.
 */
#include "ormavel/platform/file_info.h"

#include <sys/stat.h>

namespace ormavel::platform {
namespace {

FileInfo from_stat(const struct stat& st) {
  FileInfo info;
  // Modes other than link, folder and regular file leave the type untouched.
  if (S_ISLNK(st.st_mode)) {
    info.type = FileInfo::Type::Link;
  } else if (S_ISDIR(st.st_mode)) {
    info.type = FileInfo::Type::Directory;
  } else if (S_ISREG(st.st_mode)) {
    info.type = FileInfo::Type::File;
  }
  // Only the owner's write bit counts: mode 0444 or 0500 reads as read-only, while 0200 does not.
  info.read_only = (st.st_mode & S_IWUSR) == 0;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.modified = std::chrono::system_clock::time_point{
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds{st.st_mtim.tv_sec} + std::chrono::nanoseconds{st.st_mtim.tv_nsec})};
  return info;
}

}  // namespace

std::expected<FileInfo, IoError> entry_info(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(IoError::last());
  return from_stat(st);
}

std::expected<FileInfo, IoError> target_info(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::last());
  return from_stat(st);
}

}  // namespace ormavel::platform
