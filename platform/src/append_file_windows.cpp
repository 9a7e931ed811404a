/*
 * The Windows append file opens its handle with append-only data access, with owner-only security,
 * and with sharing open to all, so other processes may read, write or delete the file meanwhile.
 * write_some returns the count that one WriteFile call took.
 */
#include "ormavel/platform/append_file.h"

#include <windows.h>

#include "owner_only_windows.h"

namespace ormavel::platform {

std::expected<AppendFile, IoError> AppendFile::open(const std::filesystem::path& path) {
  // The access list is built before opening; with OPEN_ALWAYS it is applied only when the file
  // does not yet exist.
  auto access = OwnerOnlyAccess::build(OwnerOnlyAccess::Target::File);
  if (!access) return std::unexpected(access.error());
  // Append-only access makes every write land at the end, whoever else writes.
  HANDLE handle = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll,
                                (*access)->attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(IoError::last());
  return AppendFile(File(reinterpret_cast<File::Native>(handle)));
}

std::expected<std::uint64_t, IoError> AppendFile::size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(reinterpret_cast<HANDLE>(file_.native_handle()), &size)) {
    return std::unexpected(IoError::last());
  }
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::expected<std::size_t, IoError> AppendFile::write_some(std::span<const std::uint8_t> bytes) {
  // WriteFile counts in DWORD, so one call is capped at 1 GiB (1 << 30): a 3 GiB span writes at
  // most 1 GiB here, and the caller writes the rest.
  const DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
  DWORD written = 0;
  if (!::WriteFile(reinterpret_cast<HANDLE>(file_.native_handle()), bytes.data(), chunk, &written, nullptr)) {
    return std::unexpected(IoError::last());
  }
  return written;
}

}  // namespace ormavel::platform
