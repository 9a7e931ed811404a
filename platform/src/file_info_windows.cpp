/*
 * Fills FileInfo on Windows by opening a handle with attribute-read access only and asking it for
 * attributes, size and last write time. entry_info opens a reparse point itself, while target_info
 * follows it; backup semantics lets folders open too. Symbolic links and name-surrogate reparse
 * points count as links; any other reparse point is typed by its attributes.
 */
#include "ormavel/platform/file_info.h"

#include <windows.h>

#include "owner_only_windows.h"

namespace ormavel::platform {
namespace {

// FILETIME counts 100 ns steps from 1601-01-01; the system clock starts at 1970.
constexpr std::int64_t kFiletimeAtUnixEpoch = 116'444'736'000'000'000;

std::expected<FileInfo, IoError> info_of(const std::filesystem::path& path, DWORD flags) {
  HANDLE handle = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(IoError::last());
  // Owns the handle, so every return below closes it.
  File file(reinterpret_cast<File::Native>(handle));
  BY_HANDLE_FILE_INFORMATION data{};
  if (!::GetFileInformationByHandle(handle, &data)) return std::unexpected(IoError::last());
  FileInfo info;
  bool link = false;
  // The reparse tag is looked up only when the attributes say there is one.
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
      return std::unexpected(IoError::last());
    }
    link = tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || IsReparseTagNameSurrogate(tag.ReparseTag);
  }
  if (link) {
    info.type = FileInfo::Type::Link;
  } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    info.type = FileInfo::Type::Directory;
  } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) {
    info.type = FileInfo::Type::Other;
  } else {
    info.type = FileInfo::Type::File;
  }
  info.read_only = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  // The size comes in two 32-bit halves: high 1 and low 16 give 4294967312 bytes.
  info.size = static_cast<std::uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
  // Example: a FILETIME equal to kFiletimeAtUnixEpoch + 10'000'000 gives 10'000'000 ticks of 100
  // ns, one second after 1970.
  const std::int64_t ticks =
      static_cast<std::int64_t>(static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32 |
                                data.ftLastWriteTime.dwLowDateTime) -
      kFiletimeAtUnixEpoch;
  info.modified = std::chrono::system_clock::time_point{
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds{ticks * 100})};
  return info;
}

}  // namespace

std::expected<FileInfo, IoError> entry_info(const std::filesystem::path& path) {
  return info_of(path, FILE_FLAG_OPEN_REPARSE_POINT);
}

std::expected<FileInfo, IoError> target_info(const std::filesystem::path& path) { return info_of(path, 0); }

}  // namespace ormavel::platform
