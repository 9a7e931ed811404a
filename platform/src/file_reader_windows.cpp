/*
 * The Windows reader opens a handle for reading while others may still write, rename or delete the
 * file, caps the bytes read per call and seeks to absolute offsets. Both "file not found" and
 * "path not found" count as not found, so a missing folder on the way reads the same as a missing
 * file.
 */
#include "ormavel/platform/file_reader.h"

#include <windows.h>

#include "owner_only_windows.h"

namespace ormavel::platform {

std::expected<File, IoError> open_for_shared_reading(const std::filesystem::path& path) {
  // FILE_FLAG_SEQUENTIAL_SCAN hints that reads go from start to end.
  HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(IoError::last());
  return File(reinterpret_cast<File::Native>(handle));
}

std::expected<std::size_t, IoError> read_some(File& file, std::span<std::uint8_t> out) {
  // ReadFile counts in DWORD, so at most 1 GiB is read per call; a zero count with success means
  // end of file.
  const DWORD chunk = out.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(out.size());
  DWORD n = 0;
  if (!::ReadFile(reinterpret_cast<HANDLE>(file.native_handle()), out.data(), chunk, &n, nullptr)) {
    return std::unexpected(IoError::last());
  }
  return n;
}

std::expected<void, IoError> seek_to(File& file, std::uint64_t offset) {
  LARGE_INTEGER position{};
  position.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(reinterpret_cast<HANDLE>(file.native_handle()), position, nullptr, FILE_BEGIN)) {
    return std::unexpected(IoError::last());
  }
  return {};
}

bool is_not_found(const IoError& error) {
  return error.os_error == ERROR_FILE_NOT_FOUND || error.os_error == ERROR_PATH_NOT_FOUND;
}

}  // namespace ormavel::platform
