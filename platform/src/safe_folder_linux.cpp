/*
 * Walks and changes folders through open directory descriptors instead of path strings. open and
 * open_folder open each plain name relative to the folder before it, with O_NOFOLLOW, so a
 * symbolic link on the way is refused. SafeFolder owns one such descriptor and a display path; it
 * lists entries, stats them, opens regular files and creates TemporaryFile objects. A
 * TemporaryFile holds the open file plus its own duplicate of the folder. It is written and
 * synced, then renamed by publish_as; if destroyed first, it unlinks itself.
 */
#include "ormavel/platform/safe_folder.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ormavel/core/random.h"

namespace ormavel::platform {
namespace {

// 62 letters and digits; six of them give 62^6, about 5.7e10, names per attempt.
constexpr std::string_view kNameAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// O_NOFOLLOW makes a link as the last component fail, O_DIRECTORY refuses anything but a folder,
// and O_CLOEXEC keeps descriptors out of spawned programs.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

// Counts TemporaryFile creations across all folders and threads; each file's number orders it by
// age for sync_together.
std::atomic<std::uint64_t> created_files{0};

void close_handle(std::intptr_t& handle) {
  if (handle >= 0) ::close(fd_of(handle));
  handle = -1;
}

// A name that the walk may take: one component.
bool plain_name(std::string_view name) {
  // Rejects empty names, '.', '..' and anything with a separator or an embedded null, so each name
  // stays one step inside the folder.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// openat of a folder with O_NOFOLLOW gives ELOOP or ENOTDIR for a link; say ELOOP for any link.
IoError folder_open_error(int parent, const std::string& name) {
  const int error = errno;
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return IoError::from_os(ELOOP);
  }
  return IoError::from_os(error);
}

FileTime time_of(const struct timespec& ts) {
  return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

SafeFolder::Entry entry_of(std::string name, const struct stat& st) {
  SafeFolder::Entry entry;
  entry.name = std::move(name);
  if (S_ISREG(st.st_mode)) {
    entry.kind = SafeFolder::EntryKind::File;
  } else if (S_ISDIR(st.st_mode)) {
    entry.kind = SafeFolder::EntryKind::Folder;
  } else if (S_ISLNK(st.st_mode)) {
    entry.kind = SafeFolder::EntryKind::Link;
  }
  entry.size = static_cast<std::uint64_t>(st.st_size);
  // Read-only means no write bit for user, group or others, the three bits of 0222.
  entry.read_only = (st.st_mode & 0222) == 0;
  entry.modified = time_of(st.st_mtim);
  return entry;
}

std::expected<void, IoError> set_read_only_fd(int fd, bool read_only, mode_t keep_mask) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last());
  // keep_mask sets which permission bits survive: 0777 for folders and 0666 for files. So set-id
  // and sticky bits are always cleared, and execute bits are cleared for files.
  mode_t mode = st.st_mode & keep_mask;
  // Making writable adds only the owner's write bit. For example, 0444 becomes 0644, and 0644 made
  // read-only becomes 0444.
  mode = read_only ? (mode & ~mode_t{0222}) : (mode | S_IWUSR);
  if (::fchmod(fd, mode) != 0) return std::unexpected(IoError::last());
  return {};
}

std::expected<void, IoError> set_modified_fd(int fd, FileTime time) {
  // UTIME_OMIT leaves the access time as it is; only the modification time is set.
  const struct timespec times[2] = {{0, UTIME_OMIT},
                                    {static_cast<time_t>(time.seconds), static_cast<long>(time.nanoseconds)}};
  if (::futimens(fd, times) != 0) return std::unexpected(IoError::last());
  return {};
}

}  // namespace

SafeFolder::SafeFolder(SafeFolder&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

SafeFolder& SafeFolder::operator=(SafeFolder&& other) noexcept {
  if (this != &other) {
    close_handle(handle_);
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

SafeFolder::~SafeFolder() { close_handle(handle_); }

std::expected<SafeFolder, IoError> SafeFolder::open(const std::filesystem::path& path) {
  // Only absolute paths are taken, since the walk always starts at the root.
  if (!path.is_absolute()) return std::unexpected(IoError::from_os(EINVAL));
  int fd = ::open("/", kFolderFlags);
  if (fd < 0) return std::unexpected(IoError::last());
  SafeFolder folder(fd, "/");
  std::vector<std::string> names;
  for (const auto& part : path.relative_path()) {
    const std::string name = part.string();
    // Empty and '.' parts are skipped, and '..' is refused rather than resolved. For example,
    // /srv//data/./x gives the names srv, data and x.
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::unexpected(IoError::from_os(EINVAL));
    names.push_back(name);
  }
  // Each component is opened without following links, so a link anywhere below the root gives
  // ELOOP; nothing is created.
  auto opened = folder.open_folder(names, false);
  if (!opened) return std::unexpected(opened.error());
  // The walk built its path as '/' joined with the names; the caller's spelling replaces it.
  opened->path_ = path;
  return opened;
}

std::expected<SafeFolder, IoError> SafeFolder::open_trusted(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last());
  return SafeFolder(fd, path);
}

std::expected<SafeFolder, IoError> SafeFolder::open_folder(std::span<const std::string> names, bool create) const {
  // Works on a duplicate, so this folder's descriptor stays open and unchanged. An empty names
  // list returns a second SafeFolder for the same folder.
  int fd = ::fcntl(fd_of(handle_), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(IoError::last());
  SafeFolder current(fd, path_);
  for (const auto& name : names) {
    if (!plain_name(name)) return std::unexpected(IoError::from_os(EINVAL));
    const int parent = fd_of(current.handle_);
    int next = ::openat(parent, name.c_str(), kFolderFlags);
    // With create, a missing folder is made with 0777 as filtered by the umask. EEXIST means
    // someone else made it first, and the reopen still refuses a link.
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(IoError::last());
      next = ::openat(parent, name.c_str(), kFolderFlags);
    }
    if (next < 0) return std::unexpected(folder_open_error(parent, name));
    // Assigning closes the previous step's descriptor, so at most two are open during the walk.
    current = SafeFolder(next, current.path_ / name);
  }
  return current;
}

std::expected<File, IoError> SafeFolder::open_file(std::string_view name) const {
  if (!plain_name(name)) return std::unexpected(IoError::from_os(EINVAL));
  const std::string text(name);
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling terminal.
  int fd = ::openat(fd_of(handle_), text.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(IoError::last());
  File file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last());
  // A FIFO or device in the source would block or never end.
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::from_os(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  return file;
}

std::expected<SafeFolder::Entry, IoError> SafeFolder::entry(std::string_view name) const {
  if (!plain_name(name)) return std::unexpected(IoError::from_os(EINVAL));
  const std::string text(name);
  struct stat st {};
  if (::fstatat(fd_of(handle_), text.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(IoError::last());
  }
  return entry_of(text, st);
}

std::expected<std::vector<SafeFolder::Entry>, IoError> SafeFolder::list() const {
  // closedir closes the descriptor that fdopendir takes, so handle_ itself cannot be given.
  // Reopening '.' gives a separate descriptor with its own read position.
  int fd = ::openat(fd_of(handle_), ".", kFolderFlags);
  if (fd < 0) return std::unexpected(IoError::last());
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    IoError error = IoError::last();
    ::close(fd);
    return std::unexpected(error);
  }
  std::vector<Entry> entries;
  std::expected<std::vector<Entry>, IoError> result;
  // readdir returns null both at the end and on error. errno is cleared before each call, so a
  // non-zero value afterwards means a read error.
  errno = 0;
  while (const dirent* item = ::readdir(dir)) {
    const std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing
      result = std::unexpected(IoError::last());
      break;
    }
    entries.push_back(entry_of(name, st));
    errno = 0;
  }
  if (result && errno != 0) result = std::unexpected(IoError::last());
  ::closedir(dir);
  if (!result) return result;
  return entries;
}

std::expected<TemporaryFile, SafeFolder::TemporaryError> SafeFolder::create_temporary(int attempts) const {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // Each name is .tmp plus six random characters. O_EXCL makes a clash fail with EEXIST, which
    // moves on to the next attempt.
    const std::string name = ".tmp" + core::random_string(6, kNameAlphabet);
    int fd = ::openat(fd_of(handle_), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(TemporaryError{IoError::last(), false, path_ / name});
    }
    // The file keeps its own duplicate of the folder, so it can rename or unlink itself after this
    // SafeFolder closes.
    int folder = ::fcntl(fd_of(handle_), F_DUPFD_CLOEXEC, 0);
    if (folder < 0) {
      IoError error = IoError::last();
      ::unlinkat(fd_of(handle_), name.c_str(), 0);
      ::close(fd);
      return std::unexpected(TemporaryError{error, false, path_ / name});
    }
    TemporaryFile file(fd, folder, name, path_);
    file.created_ = created_files.fetch_add(1) + 1;
    return file;
  }
  // Every attempt found its name taken, or attempts was zero or less; the true flag marks this
  // running out of attempts.
  return std::unexpected(TemporaryError{IoError::from_os(EEXIST), true, path_});
}

std::expected<void, IoError> SafeFolder::set_read_only(bool read_only) const {
  return set_read_only_fd(fd_of(handle_), read_only, 0777);
}

std::expected<void, IoError> SafeFolder::set_modified(FileTime time) const {
  return set_modified_fd(fd_of(handle_), time);
}

std::expected<void, IoError> SafeFolder::sync() const {
  if (::fsync(fd_of(handle_)) != 0) return std::unexpected(IoError::last());
  return {};
}

TemporaryFile::TemporaryFile(std::intptr_t file, std::intptr_t folder, std::string name,
                             std::filesystem::path folder_path)
    : file_(file), folder_(folder), name_(std::move(name)), folder_path_(std::move(folder_path)) {}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : file_(std::exchange(other.file_, -1)),
      folder_(std::exchange(other.folder_, -1)),
      name_(std::move(other.name_)),
      folder_path_(std::move(other.folder_path_)),
      created_(other.created_) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    // The file this object held so far is closed and unlinked before it takes over the other's.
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
  close_handle(file_);
  if (folder_ >= 0 && !name_.empty()) ::unlinkat(fd_of(folder_), name_.c_str(), 0);
  close_handle(folder_);
}

std::expected<void, IoError> TemporaryFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // pwrite may write fewer bytes than asked, and the loop goes on from where it stopped. For
    // example, 10 of 16 bytes written leaves 6 to write at offset plus 10.
    const ssize_t n = ::pwrite(fd_of(file_), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) return std::unexpected(IoError::from_os(EIO));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

void TemporaryFile::start_writeback(std::uint64_t offset, std::uint64_t length) {
  (void)::sync_file_range(fd_of(file_), static_cast<off_t>(offset), static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WRITE);
}

std::expected<void, IoError> TemporaryFile::sync() {
  if (::fsync(fd_of(file_)) != 0) return std::unexpected(IoError::last());
  return {};
}

std::expected<void, IoError> TemporaryFile::sync_together(std::span<TemporaryFile* const> files) {
  // One file needs only its own fsync. With no files, no device is found and the call succeeds.
  if (files.size() == 1) return files.front()->sync();
  // syncfs reports the file system's write-back errors since its descriptor
  // was opened (Linux 5.8 and later): through the oldest file of each device
  // it sees every error that could touch the data of the others.
  struct Device {
    dev_t id;
    const TemporaryFile* oldest;
  };
  std::vector<Device> devices;
  for (const TemporaryFile* file : files) {
    struct stat st {};
    if (::fstat(fd_of(file->file_), &st) != 0) return std::unexpected(IoError::last());
    // Files are grouped by device. For example, three files numbered 4, 2 and 7 on one device
    // leave file 2 as the one whose descriptor calls syncfs.
    const auto known = std::find_if(devices.begin(), devices.end(), [&](const Device& d) { return d.id == st.st_dev; });
    if (known == devices.end()) {
      devices.push_back({st.st_dev, file});
    } else if (file->created_ < known->oldest->created_) {
      known->oldest = file;
    }
  }
  for (const Device& device : devices) {
    if (::syncfs(fd_of(device.oldest->file_)) != 0) return std::unexpected(IoError::last());
  }
  return {};
}

std::expected<std::uint64_t, IoError> TemporaryFile::size() const {
  struct stat st {};
  if (::fstat(fd_of(file_), &st) != 0) return std::unexpected(IoError::last());
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, IoError> TemporaryFile::set_read_only(bool read_only) {
  return set_read_only_fd(fd_of(file_), read_only, 0666);
}

std::expected<void, IoError> TemporaryFile::set_modified(FileTime time) { return set_modified_fd(fd_of(file_), time); }

std::expected<void, IoError> TemporaryFile::publish_as(std::string_view name, bool flush_folder,
                                                     ReadOnlyTarget read_only_target) {
  if (!plain_name(name)) return std::unexpected(IoError::from_os(EINVAL));
  const std::string target(name);
  const int folder = fd_of(folder_);
  struct stat st {};
  // With Refuse, an existing regular file with no write bits is not replaced and EACCES is
  // returned; other kinds of entry are not checked here.
  if (read_only_target == ReadOnlyTarget::Refuse && ::fstatat(folder, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      (st.st_mode & 0222) == 0) {
    return std::unexpected(IoError::from_os(EACCES));
  }
  // renameat replaces any existing target in one step, so readers see either the old file or the
  // new one.
  if (::renameat(folder, name_.c_str(), folder, target.c_str()) != 0) return std::unexpected(IoError::last());
  // With the name cleared, discard no longer unlinks the published file.
  name_.clear();
  close_handle(file_);
  // The folder sync makes the new name itself durable. Its error is taken before the folder
  // descriptor is closed.
  const bool synced = !flush_folder || ::fsync(folder) == 0;
  IoError error = synced ? IoError{} : IoError::last();
  close_handle(folder_);
  if (!synced) return std::unexpected(error);
  return {};
}

std::uint64_t open_file_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;  // the usual default
  if (limit.rlim_cur == RLIM_INFINITY) return std::uint64_t{1} << 20;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

void raise_open_file_limit() {
  constexpr rlim_t kMost = 65536;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Aims for 65536, or the hard limit if that is lower. For example, soft 1024 and hard 4096 gives
  // 4096.
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? kMost : std::min(limit.rlim_max, kMost);
  // Only raises the limit, never lowers it, and leaves an unlimited soft limit as it is.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    limit.rlim_cur = wanted;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);  // a refusal leaves the smaller batches
  }
}

// Checks the path and each parent, without following any link, for a symbolic link.
std::expected<bool, IoError> has_link_on_path(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  while (true) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return true;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return std::unexpected(IoError::last());
    }
    if (!current.has_relative_path()) return false;
    std::filesystem::path parent = current.parent_path();
    // For example, a/b goes to a and then to an empty parent, which ends the walk. /a goes to /,
    // which has no relative part.
    if (parent == current || parent.empty()) return false;
    current = std::move(parent);
  }
}

}  // namespace ormavel::platform
