/*
 * Gives a folder handle from which files and subfolders are reached one name at a time through
 * NtCreateFile relative to an already open handle, so the path above an open folder is not walked
 * again. SafeFolder::open starts at the drive or share root and descends through open_folder,
 * which checks each name twice: once as listed in the parent, and once on the handle actually
 * opened. create_temporary makes a randomly named file in the folder and hands it, with a
 * duplicate of the folder handle, to a TemporaryFile. That file is written, flushed and then
 * published by a rename relative to the folder handle, or deleted through its own handle on
 * discard. Handles are held as std::intptr_t, with -1 meaning none.
 */
#include "ormavel/platform/safe_folder.h"

#include <windows.h>
#include <winternl.h>

#include <array>
#include <cstring>

#include "ormavel/core/random.h"
#include "ormavel/core/wide_text.h"

// Not declared by the headers at hand; exported by ntdll since Windows NT.
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PVOID apc_routine, PVOID apc_context,
                                               PIO_STATUS_BLOCK io_status, PVOID information, ULONG length,
                                               FILE_INFORMATION_CLASS information_class, BOOLEAN single_entry,
                                               PUNICODE_STRING file_name, BOOLEAN restart_scan);

namespace ormavel::platform {
namespace {

// Letters and digits only, 62 of them, so the six-character suffix in create_temporary gives 62^6
// = 56,800,235,584 possible names.
constexpr std::string_view kNameAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Default share mode for the opens below: while a handle is held, others may still read, write,
// and delete or rename the object.
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Listing, creating in, flushing and stamping a folder; a folder that refuses
// these (read-only media, a source tree of someone else's) opens for reading.
constexpr ACCESS_MASK kFolderAccess = FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_TRAVERSE |
                                      FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
// Fallback after kFolderAccess is refused. A folder opened this way can be listed and walked, but
// nothing can be created in it and its attributes cannot be changed.
constexpr ACCESS_MASK kFolderReadAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
// FILE_OPEN_REPARSE_POINT opens a reparse point itself instead of its target, so the link checks
// below see it. FILE_DIRECTORY_FILE makes the open fail on anything that is not a folder.
constexpr ULONG kFolderOptions = FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT;
// FILE_NON_DIRECTORY_FILE makes the open fail on a folder carrying the requested name, instead of
// returning it as a file.
constexpr ULONG kFileOptions = FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT;
// FILETIME counts 100 ns steps from 1601-01-01.
constexpr std::int64_t kTicksAtUnixEpoch = 116'444'736'000'000'000;
// Worked: LastWriteTime 116444736000000000 is the Unix epoch and maps to 0 seconds; each further
// 10,000,000 ticks adds one second.
constexpr std::int64_t kTicksPerSecond = 10'000'000;

// The public types store handles as std::intptr_t; these two casts convert to and from HANDLE
// without changing the value.
HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
std::intptr_t native_of(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

// Leaves -1 behind, so a second call (for example discard followed by the destructor) closes
// nothing.
void close_handle(std::intptr_t& handle) {
  if (handle != -1) ::CloseHandle(handle_of(handle));
  handle = -1;
}

// NT status codes are mapped to Win32 error numbers, so errors from native calls carry the same
// kind of code as IoError::last().
IoError status_error(NTSTATUS status) { return IoError::from_os(static_cast<int>(::RtlNtStatusToDosError(status))); }

IoError link_in_the_way() { return IoError::from_os(kLinkInTheWay); }

// One component that Windows can hold as it stands: no separator, no device
// or stream syntax, no wildcard (names are matched as masks below).
bool plain_name(std::string_view name) {
  // Empty, "." and ".." are refused because they would name the folder itself or its parent
  // instead of an entry.
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // Control characters and the characters Windows forbids in names are refused. '*' and '?'
    // matter here because read_entry passes the name as a search mask, where they would match
    // other entries.
    if (byte < 0x20 || std::string_view(R"(<>:"/\|?*)").find(c) != std::string_view::npos) return false;
  }
  return true;
}

// A name relative to an open folder; `text` must outlive the result.
UNICODE_STRING counted(const std::wstring& text) {
  UNICODE_STRING out;
  out.Buffer = const_cast<PWSTR>(text.c_str());
  // Length counts bytes and excludes the terminator: L"abc" gives 6.
  out.Length = static_cast<USHORT>(text.size() * sizeof(wchar_t));
  out.MaximumLength = out.Length;
  return out;
}

// NtCreateFile below `folder`: the one relative open Windows has, so the
// path above the folder is never walked again.
std::expected<HANDLE, NTSTATUS> open_below(HANDLE folder, const std::wstring& name, ACCESS_MASK access,
                                           ULONG disposition, ULONG options, ULONG share = kShareAll) {
  UNICODE_STRING text = counted(name);
  OBJECT_ATTRIBUTES attributes;
  // The folder handle serves as RootDirectory, which makes the name relative to it.
  // OBJ_CASE_INSENSITIVE matches names the way Win32 calls do.
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, folder, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE handle = nullptr;
  // No allocation size and no extended attributes. The disposition alone decides between opening,
  // creating, or failing on an existing entry.
  const NTSTATUS status = ::NtCreateFile(&handle, access, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                                         disposition, options, nullptr, 0);
  if (!NT_SUCCESS(status)) return std::unexpected(status);
  return handle;
}

// The status is mapped to a Win32 code first, so every NT status that maps to access denied counts
// as a refusal.
bool access_refused(NTSTATUS status) { return ::RtlNtStatusToDosError(status) == ERROR_ACCESS_DENIED; }

// Asks for write rights first and repeats the open with read rights only when those are refused;
// any other failure is returned unchanged.
std::expected<HANDLE, NTSTATUS> open_folder_below(HANDLE folder, const std::wstring& name, ULONG disposition) {
  auto handle = open_below(folder, name, kFolderAccess, disposition, kFolderOptions);
  if (!handle && access_refused(handle.error())) {
    handle = open_below(folder, name, kFolderReadAccess, disposition, kFolderOptions);
  }
  return handle;
}

// Whether the object behind an open handle is a reparse point itself.
std::expected<bool, IoError> handle_is_link(HANDLE handle) {
  // FileAttributeTagInfo reads the attributes of the object behind the handle. Because the opens
  // here use FILE_OPEN_REPARSE_POINT, that object is the link itself, not its target.
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
    return std::unexpected(IoError::last());
  }
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Uses floor division so that times before 1970 keep nanoseconds in the range 0..999999999. One
// tick before the epoch gives since -1, then seconds 0 and rest -1, which is corrected to seconds
// -1 and rest 9999999, that is, 999999900 ns.
FileTime time_of(LARGE_INTEGER ticks) {
  const std::int64_t since = ticks.QuadPart - kTicksAtUnixEpoch;
  std::int64_t seconds = since / kTicksPerSecond;
  std::int64_t rest = since % kTicksPerSecond;
  if (rest < 0) {
    rest += kTicksPerSecond;
    --seconds;
  }
  return {seconds, static_cast<std::uint32_t>(rest * 100)};
}

LARGE_INTEGER ticks_of(FileTime time) {
  LARGE_INTEGER ticks;
  // Nanoseconds below 100 are dropped: {0, 150} gives the epoch plus 1 tick.
  ticks.QuadPart = time.seconds * kTicksPerSecond + time.nanoseconds / 100 + kTicksAtUnixEpoch;
  return ticks;
}

SafeFolder::Entry entry_of(const FILE_ID_BOTH_DIR_INFO& item) {
  SafeFolder::Entry entry;
  // A name that does not convert to UTF-8 becomes empty instead of failing the whole listing.
  entry.name = core::utf8_from_utf16({item.FileName, item.FileNameLength / sizeof(wchar_t)}).value_or("");
  // The reparse point test comes first, so a linked folder is reported as Link, not Folder. A
  // device entry matches no branch and keeps the kind an Entry starts with.
  if (item.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    entry.kind = SafeFolder::EntryKind::Link;
  } else if (item.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    entry.kind = SafeFolder::EntryKind::Folder;
  } else if (!(item.FileAttributes & FILE_ATTRIBUTE_DEVICE)) {
    entry.kind = SafeFolder::EntryKind::File;
  }
  entry.size = static_cast<std::uint64_t>(item.EndOfFile.QuadPart);
  entry.read_only = (item.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  entry.modified = time_of(item.LastWriteTime);
  return entry;
}

// The entries of the folder behind `folder` (only those matching `mask` when
// given), through a handle of their own so that concurrent listings of one
// shared folder do not share a scan.
std::expected<std::vector<SafeFolder::Entry>, IoError> read_entries(HANDLE folder, const std::wstring* mask) {
  // Opening the empty name relative to `folder` reopens that same folder as a new handle. Because
  // the scan position belongs to a handle, restart_scan here cannot disturb another listing.
  auto own = open_below(folder, L"", FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_OPEN,
                        FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT);
  if (!own) return std::unexpected(status_error(own.error()));
  File holder(native_of(*own));
  UNICODE_STRING pattern{};
  if (mask != nullptr) pattern = counted(*mask);
  // Room for many entries at once; a name is at most 255 UTF-16 units.
  alignas(8) static thread_local std::array<std::byte, 64 * 1024> buffer;
  std::vector<SafeFolder::Entry> entries;
  // first is true only for the first query, which passes restart_scan TRUE. Each later query
  // continues from where the handle's scan stopped.
  for (bool first = true;; first = false) {
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        NtQueryDirectoryFile(*own, nullptr, nullptr, nullptr, &io, buffer.data(), static_cast<ULONG>(buffer.size()),
                             static_cast<FILE_INFORMATION_CLASS>(FileIdBothDirectoryInformation), FALSE,
                             mask != nullptr ? &pattern : nullptr, first ? TRUE : FALSE);
    // STATUS_NO_MORE_FILES ends the scan normally. It must be tested before the NT_SUCCESS check,
    // which would treat it as a failure.
    if (status == static_cast<NTSTATUS>(0x80000006L) /* STATUS_NO_MORE_FILES */) break;
    if (status == static_cast<NTSTATUS>(0xC000000FL) /* STATUS_NO_SUCH_FILE */) {
      // When a mask is given and the first query matches nothing, the result is file-not-found. An
      // unmasked scan that finds nothing just yields an empty list.
      if (first && mask != nullptr) return std::unexpected(IoError::from_os(ERROR_FILE_NOT_FOUND));
      break;
    }
    if (!NT_SUCCESS(status)) return std::unexpected(status_error(status));
    // Entries are chained by NextEntryOffset from the start of the buffer; 0 marks the last one in
    // this batch.
    for (std::size_t offset = 0;;) {
      const auto* item = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data() + offset);
      const std::wstring_view name(item->FileName, item->FileNameLength / sizeof(wchar_t));
      // "." and ".." are skipped, so callers see only the folder's real entries.
      if (name != L"." && name != L"..") entries.push_back(entry_of(*item));
      if (item->NextEntryOffset == 0) break;
      offset += item->NextEntryOffset;
    }
  }
  return entries;
}

// The name is passed as a search mask. Every caller has already rejected wildcards through
// plain_name, so the first match is taken as the entry, compared case-insensitively.
std::expected<SafeFolder::Entry, IoError> read_entry(HANDLE folder, std::string_view name) {
  const std::wstring wide = core::utf16_from_utf8(name);
  auto entries = read_entries(folder, &wide);
  if (!entries) return std::unexpected(entries.error());
  // Covers a successful query whose only matches were "." or "..", which are filtered out above.
  if (entries->empty()) return std::unexpected(IoError::from_os(ERROR_FILE_NOT_FOUND));
  return std::move(entries->front());
}

// The entry `name` of `folder` is refused when the folder lists it as a
// reparse point; the handle opened afterwards is checked again, which also
// covers a swap between the two.
std::expected<void, IoError> refuse_listed_link(HANDLE folder, std::string_view name) {
  // Any lookup failure, not-found included, is let through. The open that follows reports its own
  // error, and with create set a missing folder is expected anyway.
  auto entry = read_entry(folder, name);
  if (entry && entry->kind == SafeFolder::EntryKind::Link) return std::unexpected(link_in_the_way());
  return {};
}

std::expected<void, IoError> refuse_link_handle(HANDLE handle) {
  auto link = handle_is_link(handle);
  if (!link) return std::unexpected(link.error());
  if (*link) return std::unexpected(link_in_the_way());
  return {};
}

std::expected<void, IoError> set_basic(HANDLE handle, DWORD attributes, LARGE_INTEGER last_write) {
  FILE_BASIC_INFO info{};  // zero times and attributes leave those unchanged
  info.LastWriteTime = last_write;
  info.FileAttributes = attributes;
  if (!::SetFileInformationByHandle(handle, FileBasicInfo, &info, sizeof info)) return std::unexpected(IoError::last());
  return {};
}

// Reads the current attributes and flips only the read-only bit, so hidden, system and other bits
// are kept.
std::expected<void, IoError> set_read_only_handle(HANDLE handle, bool read_only) {
  FILE_BASIC_INFO info{};
  if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &info, sizeof info)) {
    return std::unexpected(IoError::last());
  }
  DWORD attributes = read_only ? (info.FileAttributes | FILE_ATTRIBUTE_READONLY)
                               : (info.FileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  // Zero would mean "unchanged"; NORMAL is the attribute of a file without any other.
  if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
  // A zero LastWriteTime leaves the modification time unchanged.
  return set_basic(handle, attributes, LARGE_INTEGER{});
}

std::expected<void, IoError> flush(HANDLE handle) {
  if (!::FlushFileBuffers(handle)) return std::unexpected(IoError::last());
  return {};
}

// Renames the file behind `file` to `name` in the folder behind `folder`,
// relative to that handle (a path could be redirected by a swapped folder).
std::expected<void, IoError> rename_below(HANDLE file, HANDLE folder, const std::wstring& name) {
  // FILE_RENAME_INFO ends in a name array. The size covers the header up to FileName plus the name
  // and its terminator, so a 10-unit name adds 22 bytes.
  const std::size_t size = offsetof(FILE_RENAME_INFO, FileName) + (name.size() + 1) * sizeof(wchar_t);
  std::vector<std::byte> storage(size);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
  // Replaces an existing entry of the target name in the same step as the rename.
  info->ReplaceIfExists = TRUE;
  // Makes FileName relative to the folder handle instead of a path.
  info->RootDirectory = folder;
  // Counted in bytes, without the terminator.
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
  // NtSetInformationFile takes the name as it stands; the documented call may turn it into a full path first.
  IO_STATUS_BLOCK io{};
  const NTSTATUS status = ::NtSetInformationFile(file, &io, info, static_cast<ULONG>(size),
                                                 static_cast<FILE_INFORMATION_CLASS>(10) /* FileRenameInformation */);
  if (!NT_SUCCESS(status)) return std::unexpected(status_error(status));
  return {};
}

}  // namespace

// The moved-from object keeps -1, so its destructor closes nothing.
SafeFolder::SafeFolder(SafeFolder&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

SafeFolder& SafeFolder::operator=(SafeFolder&& other) noexcept {
  if (this != &other) {
    // The handle held so far is closed before the other's is taken over.
    close_handle(handle_);
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

SafeFolder::~SafeFolder() { close_handle(handle_); }

std::expected<SafeFolder, IoError> SafeFolder::open(const std::filesystem::path& path) {
  // Only absolute paths are accepted, because the walk needs a root to start from.
  if (!path.is_absolute()) return std::unexpected(IoError::from_os(ERROR_INVALID_NAME));
  // The drive or share root is where the walk starts; everything below is reached name by name.
  const std::filesystem::path root = path.root_path();
  // The root is opened with read rights and without following a reparse point. open_folder then
  // reopens it with write rights where those are allowed.
  HANDLE handle = ::CreateFileW(root.c_str(), kFolderReadAccess, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(IoError::last());
  // Holds the root handle for the walk; it is closed when open returns.
  SafeFolder folder(native_of(handle), root);
  std::vector<std::string> names;
  // All components are converted first, so no folder below the root is opened unless every name is
  // acceptable.
  for (const auto& part : path.relative_path()) {
    const std::wstring& text = part.native();
    // Empty parts, such as the one after a trailing separator, and "." are skipped.
    if (text.empty() || text == L".") continue;
    // ".." is refused rather than resolved, because the walk only moves downward.
    if (text == L"..") return std::unexpected(IoError::from_os(ERROR_INVALID_NAME));
    auto name = core::utf8_from_utf16(text);
    if (!name) return std::unexpected(IoError::from_os(ERROR_INVALID_NAME));
    names.push_back(std::move(*name));
  }
  // create is false, so every component must already exist.
  auto opened = folder.open_folder(names, false);
  if (!opened) return std::unexpected(opened.error());
  // path_ becomes the caller's path as given, not the joined names, which leave out "." and empty
  // parts.
  opened->path_ = path;
  return opened;
}

// Opens the whole path with a single CreateFileW call. Reparse points along the path and at its
// end are followed, and there is no check per name. Write rights are tried first, and read rights
// after an access refusal.
std::expected<SafeFolder, IoError> SafeFolder::open_trusted(const std::filesystem::path& path) {
  HANDLE handle = ::CreateFileW(path.c_str(), kFolderAccess, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED) {
    handle = ::CreateFileW(path.c_str(), kFolderReadAccess, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  }
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(IoError::last());
  return SafeFolder(native_of(handle), path);
}

std::expected<SafeFolder, IoError> SafeFolder::open_folder(std::span<const std::string> names, bool create) const {
  // The starting folder is reopened under a handle of its own, so the result never shares handle_
  // with this object; the empty name refers to the folder itself.
  auto again = open_below(handle_of(handle_), L"", kFolderAccess, FILE_OPEN, kFolderOptions);
  if (!again && access_refused(again.error())) {
    again = open_below(handle_of(handle_), L"", kFolderReadAccess, FILE_OPEN, kFolderOptions);
  }
  if (!again) return std::unexpected(status_error(again.error()));
  SafeFolder current(native_of(*again), path_);
  for (const auto& name : names) {
    // Each name is validated before it is opened, so a separator cannot reach two levels in one
    // open and skip the checks.
    if (!plain_name(name)) return std::unexpected(IoError::from_os(ERROR_INVALID_NAME));
    const HANDLE parent = handle_of(current.handle_);
    // First check: the name is refused when the parent lists it as a reparse point.
    if (auto refused = refuse_listed_link(parent, name); !refused) return std::unexpected(refused.error());
    // With create set, FILE_OPEN_IF creates the folder if it is missing.
    auto next = open_folder_below(parent, core::utf16_from_utf8(name), create ? FILE_OPEN_IF : FILE_OPEN);
    if (!next) return std::unexpected(status_error(next.error()));
    // Wrapped before the handle check, so a refused handle is closed when this returns.
    SafeFolder opened(native_of(*next), current.path_ / std::filesystem::path(core::utf16_from_utf8(name)));
    // Second check, on the opened handle itself. It catches a link swapped in between the listing
    // and the open.
    if (auto refused = refuse_link_handle(*next); !refused) return std::unexpected(refused.error());
    // Move assignment closes the parent's handle, so only the deepest folder stays open.
    current = std::move(opened);
  }
  return current;
}

std::expected<File, IoError> SafeFolder::open_file(std::string_view name) const {
  if (!plain_name(name)) return std::unexpected(IoError::from_os(ERROR_INVALID_NAME));
  if (auto refused = refuse_listed_link(handle_of(handle_), name); !refused) return std::unexpected(refused.error());
  // Read access only; the share mode equals kShareAll.
  auto handle = open_below(handle_of(handle_), core::utf16_from_utf8(name), GENERIC_READ | SYNCHRONIZE, FILE_OPEN,
                           kFileOptions, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  if (!handle) return std::unexpected(status_error(handle.error()));
  File file(native_of(*handle));
  if (auto refused = refuse_link_handle(*handle); !refused) return std::unexpected(refused.error());
  // A device or pipe in the source would block or never end.
  if (::GetFileType(*handle) != FILE_TYPE_DISK) return std::unexpected(IoError::from_os(ERROR_INVALID_FUNCTION));
  return file;
}

// Applies the same name rules as open_file, then does one masked lookup. A reparse point shows up
// as Link and is not followed.
std::expected<SafeFolder::Entry, IoError> SafeFolder::entry(std::string_view name) const {
  if (!plain_name(name)) return std::unexpected(IoError::from_os(ERROR_INVALID_NAME));
  return read_entry(handle_of(handle_), name);
}

std::expected<std::vector<SafeFolder::Entry>, IoError> SafeFolder::list() const {
  return read_entries(handle_of(handle_), nullptr);
}

std::expected<TemporaryFile, SafeFolder::TemporaryError> SafeFolder::create_temporary(int attempts) const {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // Names look like ".tmpa7Q2xZ". The open that follows asks for DELETE, which the delete
    // disposition and the rename in publish_as need. Its FILE_SHARE_READ lets others read the file
    // but not write, delete or rename it while it is held.
    const std::string name = ".tmp" + core::random_string(6, kNameAlphabet);
    // FILE_CREATE is CREATE_NEW: any entry of that name, a link included, is never opened.
    auto file = open_below(handle_of(handle_), core::utf16_from_utf8(name),
                           GENERIC_READ | GENERIC_WRITE | DELETE | SYNCHRONIZE, FILE_CREATE, kFileOptions,
                           FILE_SHARE_READ);
    // A name collision just draws a new name; any other failure stops the attempts at once.
    if (!file) {
      if (file.error() == static_cast<NTSTATUS>(0xC0000035L) /* STATUS_OBJECT_NAME_COLLISION */) continue;
      return std::unexpected(TemporaryError{status_error(file.error()), false, path_ / name});
    }
    HANDLE folder = nullptr;
    // The duplicate gives the TemporaryFile its own reference to the folder, so it can still
    // publish there after this SafeFolder is gone.
    if (!::DuplicateHandle(::GetCurrentProcess(), handle_of(handle_), ::GetCurrentProcess(), &folder, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
      IoError error = IoError::last();
      // On failure, the new file is marked for deletion through its handle and then closed, so it
      // does not remain in the folder.
      FILE_DISPOSITION_INFO remove{TRUE};
      ::SetFileInformationByHandle(*file, FileDispositionInfo, &remove, sizeof remove);
      ::CloseHandle(*file);
      return std::unexpected(TemporaryError{error, false, path_ / name});
    }
    // Both handles now belong to the TemporaryFile.
    return TemporaryFile(native_of(*file), native_of(folder), name, path_);
  }
  // Reached when every attempt collided, or when attempts was zero or negative.
  return std::unexpected(TemporaryError{IoError::from_os(ERROR_FILE_EXISTS), true, path_});
}

std::expected<void, IoError> SafeFolder::set_read_only(bool read_only) const {
  return set_read_only_handle(handle_of(handle_), read_only);
}

std::expected<void, IoError> SafeFolder::set_modified(FileTime time) const {
  // Attributes of 0 leave them unchanged, so only the last write time is set.
  return set_basic(handle_of(handle_), 0, ticks_of(time));
}

std::expected<void, IoError> SafeFolder::sync() const { return flush(handle_of(handle_)); }

TemporaryFile::TemporaryFile(std::intptr_t file, std::intptr_t folder, std::string name,
                             std::filesystem::path folder_path)
    : file_(file), folder_(folder), name_(std::move(name)), folder_path_(std::move(folder_path)) {}

// The other object's handles become -1, so its discard neither deletes nor closes anything.
TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : file_(std::exchange(other.file_, -1)),
      folder_(std::exchange(other.folder_, -1)),
      name_(std::move(other.name_)),
      folder_path_(std::move(other.folder_path_)),
      created_(other.created_) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    // The current file is discarded first, which deletes it if it was never published.
    discard();
    file_ = std::exchange(other.file_, -1);
    folder_ = std::exchange(other.folder_, -1);
    name_ = std::move(other.name_);
    folder_path_ = std::move(other.folder_path_);
    created_ = other.created_;
  }
  return *this;
}

TemporaryFile::~TemporaryFile() { discard(); }

void TemporaryFile::discard() {
  // publish_as clears name_, so a published file is only closed here, never deleted.
  if (file_ != -1 && !name_.empty()) {
    // Removed through its own handle, never by name; a read-only file refuses removal until cleared.
    (void)set_read_only_handle(handle_of(file_), false);
    // The file is removed once its last handle closes, which happens just below.
    FILE_DISPOSITION_INFO remove{TRUE};
    ::SetFileInformationByHandle(handle_of(file_), FileDispositionInfo, &remove, sizeof remove);
  }
  close_handle(file_);
  // folder_ is the duplicate taken in create_temporary.
  close_handle(folder_);
}

std::expected<void, IoError> TemporaryFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    // WriteFile takes a DWORD count, so each call writes at most 1 GiB; 3 GiB takes three calls.
    // The OVERLAPPED offset positions each write.
    const DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(handle_of(file_), bytes.data(), chunk, &written, &at)) return std::unexpected(IoError::last());
    // A write that reports zero bytes would loop forever, so it is treated as an error.
    if (written == 0) return std::unexpected(IoError::from_os(ERROR_WRITE_FAULT));
    bytes = bytes.subspan(written);
    offset += written;
  }
  return {};
}

// Windows has no call that starts write-back of a range without waiting for it.
void TemporaryFile::start_writeback(std::uint64_t, std::uint64_t) {}

std::expected<void, IoError> TemporaryFile::sync() { return flush(handle_of(file_)); }

// A whole-volume flush needs administrator rights here, so each file is flushed on its own.
std::expected<void, IoError> TemporaryFile::sync_together(std::span<TemporaryFile* const> files) {
  for (TemporaryFile* file : files) {
    if (auto ok = file->sync(); !ok) return ok;
  }
  return {};
}

// Reports the size through the file's handle, which includes data written so far.
std::expected<std::uint64_t, IoError> TemporaryFile::size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handle_of(file_), &size)) return std::unexpected(IoError::last());
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::expected<void, IoError> TemporaryFile::set_read_only(bool read_only) {
  return set_read_only_handle(handle_of(file_), read_only);
}

std::expected<void, IoError> TemporaryFile::set_modified(FileTime time) {
  return set_basic(handle_of(file_), 0, ticks_of(time));
}

std::expected<void, IoError> TemporaryFile::publish_as(std::string_view name, bool flush_folder,
                                                     ReadOnlyTarget read_only_target) {
  if (!plain_name(name)) return std::unexpected(IoError::from_os(ERROR_INVALID_NAME));
  const HANDLE folder = handle_of(folder_);
  const std::wstring target = core::utf16_from_utf8(name);
  auto existing = read_entry(folder, name);
  // Only an existing read-only file needs handling. A missing entry, a failed lookup or any other
  // kind goes straight to the rename.
  if (existing && existing->kind == SafeFolder::EntryKind::File && existing->read_only) {
    // With Refuse, the existing file is left as it is and access denied is returned.
    if (read_only_target == ReadOnlyTarget::Refuse) return std::unexpected(IoError::from_os(ERROR_ACCESS_DENIED));
    // Windows refuses to replace a read-only file: clear the attribute on that file itself first.
    auto old = open_below(folder, target, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE, FILE_OPEN,
                          kFileOptions);
    if (!old) return std::unexpected(status_error(old.error()));
    File holder(native_of(*old));
    // If the rename fails after this point, the old file stays without its read-only bit.
    if (auto cleared = set_read_only_handle(*old, false); !cleared) return cleared;
  }
  // The data reaches the device before the name does, as a write-through move would order it.
  if (auto flushed = flush(handle_of(file_)); !flushed) return flushed;
  // ReplaceIfExists makes this replace the target in one step.
  if (auto renamed = rename_below(handle_of(file_), folder, target); !renamed) return renamed;
  // Clearing name_ tells discard not to delete the file that was just published.
  name_.clear();
  close_handle(file_);
  // The folder is flushed only when asked, which writes the rename itself to the device.
  auto synced = flush_folder ? flush(folder) : std::expected<void, IoError>{};
  // On success both handles are closed. After a failed rename they stay open, and discard later
  // deletes the file.
  close_handle(folder_);
  return synced;
}

// A process may hold about 16 million handles.
std::uint64_t open_file_limit() { return std::uint64_t{1} << 24; }

// Does nothing here; open_file_limit reports a fixed number.
void raise_open_file_limit() {}

// Tests the full path and then each parent up to the root with GetFileAttributesW. Returns true at
// the first reparse point found and false once the root is reached.
std::expected<bool, IoError> has_link_on_path(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  while (true) {
    // The attributes of the entry itself: a final reparse point is not followed here.
    const DWORD attributes = ::GetFileAttributesW(current.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return true;
    } else {
      const DWORD error = ::GetLastError();
      // Missing entries and components that are not folders count as no link, so a path that does
      // not exist yet can still be checked; other errors are returned.
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND && error != ERROR_DIRECTORY &&
          error != ERROR_INVALID_NAME) {
        return std::unexpected(IoError::from_os(static_cast<int>(error)));
      }
    }
    if (!current.has_relative_path()) return false;
    std::filesystem::path parent = current.parent_path();
    // Stops on a path that is its own parent or has no parent.
    if (parent == current || parent.empty()) return false;
    current = std::move(parent);
  }
}

}  // namespace ormavel::platform
