/*
 * The Windows file backend wraps a HANDLE in File as its native value, with -1 meaning closed.
 * Private folders and files get an owner-only access list at creation and again afterwards through
 * apply, so inherited entries do not stay. Renames use MoveFileExW with write-through; the
 * no-replace form only drops MOVEFILE_REPLACE_EXISTING. Reads and folder opens share everything,
 * while a new private file shares nothing while it is open.
 */
#include "ormavel/platform/files.h"

#include <windows.h>

#include <climits>

#include "files_backend.h"
#include "owner_only_windows.h"

namespace ormavel::platform {
namespace {

HANDLE handle_of(File::Native native) { return reinterpret_cast<HANDLE>(native); }
File::Native native_of(HANDLE handle) { return reinterpret_cast<File::Native>(handle); }

// Write-through makes MoveFileExW return only after the move is flushed to disk.
constexpr DWORD kMoveDurably = MOVEFILE_WRITE_THROUGH;

}  // namespace

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The current handle is closed before taking the other's; a self-move is skipped so it cannot
    // close its own handle.
    if (is_open()) ::CloseHandle(handle_of(fd_));
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (is_open()) ::CloseHandle(handle_of(fd_));
}

std::expected<void, IoError> File::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // WriteFile counts in DWORD, so each call is capped at 1 GiB; a 3 GiB span takes at least
    // three calls.
    const DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(handle_of(fd_), bytes.data(), chunk, &written, nullptr)) return std::unexpected(IoError::last());
    // A successful call that wrote nothing would loop forever, so it becomes an error.
    if (written == 0) return std::unexpected(IoError::other("the file took none of the bytes written to it"));
    bytes = bytes.subspan(written);
  }
  return {};
}

std::expected<void, IoError> File::sync() {
  if (!::FlushFileBuffers(handle_of(fd_))) return std::unexpected(IoError::last());
  return {};
}

std::expected<void, IoError> File::close() {
  // The handle is marked closed before CloseHandle, so the destructor never closes it a second
  // time.
  const Native fd = std::exchange(fd_, -1);
  if (fd != -1 && !::CloseHandle(handle_of(fd))) return std::unexpected(IoError::last());
  return {};
}

std::expected<void, IoError> create_private_dirs(const std::filesystem::path& path) {
  if (path.empty()) return {};
  // Any failure to read attributes is taken as absence, and creation is tried.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {};
    // Something that is not a folder blocks the path, so the call fails with ERROR_DIRECTORY.
    return std::unexpected(IoError::from_os(ERROR_DIRECTORY));
  }
  // Parents are created first; a root such as "C:\" is its own parent, which ends the recursion.
  if (path.has_parent_path() && path.parent_path() != path) {
    if (auto parent = create_private_dirs(path.parent_path()); !parent) return parent;
  }
  auto access = OwnerOnlyAccess::build(OwnerOnlyAccess::Target::Folder);
  if (!access) return std::unexpected(access.error());
  if (!::CreateDirectoryW(path.c_str(), (*access)->attributes())) {
    // A folder that appeared after the attribute check is accepted as it stands.
    if (::GetLastError() == ERROR_ALREADY_EXISTS) return {};
    return std::unexpected(IoError::last());
  }
  // The list given at creation may be merged with inherited entries; set it as the only one.
  return (*access)->apply(path);
}

std::expected<void, IoError> make_private(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(IoError::last());
  // A folder and a file take different access lists, chosen by the directory attribute.
  auto access = OwnerOnlyAccess::build((attributes & FILE_ATTRIBUTE_DIRECTORY) ? OwnerOnlyAccess::Target::Folder
                                                                               : OwnerOnlyAccess::Target::File);
  if (!access) return std::unexpected(access.error());
  return (*access)->apply(path);
}

std::expected<File, IoError> create_private_file(const std::filesystem::path& path) {
  auto access = OwnerOnlyAccess::build(OwnerOnlyAccess::Target::File);
  if (!access) return std::unexpected(access.error());
  // CREATE_NEW fails on any name that exists, a link included, so nothing is followed.
  HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE | WRITE_DAC, 0, (*access)->attributes(), CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(IoError::last());
  File file(native_of(handle));
  if (auto applied = (*access)->apply(handle); !applied) {
    (void)file.close();
    ::DeleteFileW(path.c_str());
    return std::unexpected(applied.error());
  }
  return file;
}

std::expected<std::string, IoError> read_file(const std::filesystem::path& path) {
  // Shares everything, so writers and deleters are not blocked during the read.
  HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(IoError::last());
  File file(native_of(handle));
  std::string content;
  char buffer[16384];
  for (;;) {
    DWORD n = 0;
    // Reads 16 KiB per ReadFile; a zero count marks end of file.
    if (!::ReadFile(handle, buffer, sizeof buffer, &n, nullptr)) return std::unexpected(IoError::last());
    if (n == 0) return content;
    content.append(buffer, n);
  }
}

std::expected<void, IoError> sync_directory(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.empty() ? std::filesystem::path(L".") : path;
  // A folder opens only with backup semantics; flushing it needs write access.
  HANDLE handle = ::CreateFileW(folder.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(IoError::last());
  File dir(native_of(handle));
  return dir.sync();
}

std::expected<void, IoError> remove_file(const std::filesystem::path& path) {
  if (!::DeleteFileW(path.c_str())) return std::unexpected(IoError::last());
  return {};
}

std::expected<void, IoError> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | kMoveDurably)) {
    return std::unexpected(IoError::last());
  }
  return {};
}

bool path_exists(const std::filesystem::path& path) {
  // Access 0 asks for no data rights; backup semantics lets folders open. Any open failure, denied
  // access included, reads as false.
  HANDLE handle = ::CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(handle);
  return true;
}

bool backend::is_already_exists(const IoError& error) {
  // CREATE_NEW reports ERROR_FILE_EXISTS and CreateDirectoryW reports ERROR_ALREADY_EXISTS, so
  // either code counts.
  return error.os_error == ERROR_FILE_EXISTS || error.os_error == ERROR_ALREADY_EXISTS;
}

std::expected<void, IoError> backend::rename_no_replace(const std::filesystem::path& from,
                                                        const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING, the move fails when `to` exists.
  if (!::MoveFileExW(from.c_str(), to.c_str(), kMoveDurably)) return std::unexpected(IoError::last());
  return {};
}

}  // namespace ormavel::platform
