/*
 * Walks a list of roots and describes each root, and every file and folder below it, as a
 * ScanEntry. Excluded paths, special files and folders of kernel pseudo file systems are dropped,
 * and the last two are counted. scan_with checks each root and records its own entry. It then
 * walks a directory root either with Walker, depth first on the calling thread with a bound on
 * open directory handles, or by queueing it on ParallelWalk, whose threads share one folder queue.
 * Both walks describe entries through take_entry, so exclusion, skip and relative path rules are
 * the same. The first error ends the whole scan.
 */
#include "ormavel/core/scan/scan.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include "ormavel/core/log_seam.h"
#include "ormavel/core/text/white_space.h"
#include "ormavel/core/utf8_path.h"
#include "ormavel/platform/file_info.h"
#include "text.h"
#include "walk.h"

namespace ormavel::core::scan {
namespace {

using platform::FileInfo;

constexpr std::string_view kLogTarget = "ormavel_core::scan";

// Folders of the kernel's own (processes, devices, control groups, ...):
// endless or huge files, reads that block, millions of entries, nothing of
// the user's. The walk stays out of them.
bool on_pseudo_file_system([[maybe_unused]] const std::filesystem::path& dir) {
#if defined(__linux__)
  struct statfs info {};
  // If the type cannot be read, the folder is treated as ordinary and walked.
  if (::statfs(dir.c_str(), &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case PSTOREFS_MAGIC:
    case BPF_FS_MAGIC:
    case 0x65735543:  // fusectl
    case 0x62656570:  // configfs
    case 0x19800202:  // mqueue
    case HUGETLBFS_MAGIC:
    case AUTOFS_SUPER_MAGIC:
    case BINFMTFS_MAGIC:
      return true;
    case TMPFS_MAGIC: {
      // devtmpfs reports itself as tmpfs; a tmpfs elsewhere (/tmp) holds user files.
      const std::string text = dir.lexically_normal().string();
      for (std::string_view top : {"/dev", "/run"}) {
        if (text == top || (text.starts_with(top) && text.size() > top.size() && text[top.size()] == '/')) return true;
      }
      return false;
    }
    default: return false;
  }
#else
  return false;
#endif
}

IoError about(const std::filesystem::path& path, const IoError& cause) {
  return IoError::other(path_error_text(path, cause));
}

// The root's last component as written: the root directory for a file-system
// or drive root, "." or ".." as they stand; empty when the path has none.
std::string last_component(const std::filesystem::path& root) {
  // Examples: '/home/me/Photos/' yields 'Photos' because the trailing empty component is ignored.
  // 'a/.' yields 'a', and './' yields '.'.
  std::string last;
  bool first = true;
  for (const auto& part : root) {
    std::string text = utf8_of(part);
    // "." counts only as the very first component; a trailing separator gives an empty one.
    if (!text.empty() && (text != "." || first)) last = std::move(text);
    first = false;
  }
  return last;
}

bool blank(const std::u32string& text) {
  for (char32_t c : text) {
    if (!text::is_white_space(c)) return false;
  }
  return true;
}

// Only ASCII letters, digits, '-', '.' and '_' survive in a label. root_label turns each other
// code point into one '_'.
bool label_char(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
         c == U'-' || c == U'.' || c == U'_';
}

ScanEntry entry_of(std::filesystem::path path, std::string relative_path, const FileInfo& info) {
  ScanEntry entry;
  entry.path = std::move(path);
  entry.relative_path = std::move(relative_path);
  entry.is_dir = info.type == FileInfo::Type::Directory;
  // Only a Directory type marks an entry as a folder, so an entry typed as a link is recorded but
  // never descended into.
  entry.entry_type = info.type == FileInfo::Type::Link ? "symlink" : entry.is_dir ? "directory" : "file";
  // The mode is a fixed string chosen from read_only and is_dir, not the entry's own permission
  // bits.
  entry.mode = info.read_only ? "0444" : entry.is_dir ? "0755" : "0644";
  entry.size = info.size;
  entry.modified = info.modified;
  return entry;
}

// Describes one listed path into `out`, unless it is excluded, special or
// a pseudo file system's folder (counted in `skips`); true when it was added.
std::expected<bool, ScanError> take_entry(const Exclusions& exclusions, std::filesystem::path path,
                                          const std::string& parent_relative, ScanSkips& skips,
                                          std::vector<ScanEntry>& out) {
  // Exclusion is tested on the full path text before anything is read from disk. An excluded entry
  // therefore costs no info call and is not counted as a skip.
  if (exclusions.excludes(utf8_of(path))) return false;
  // Example: parent 'Photos' and file 'a.jpg' give 'Photos/a.jpg'. A name with invalid UTF-8 gets
  // U+FFFD in relative_path, while path keeps the raw name.
  std::string relative = parent_relative + "/" + lossy_utf8(utf8_of(path.filename()));
  // A FIFO, socket or device is never opened: a read of it may block for ever.
  auto info = platform::entry_info(path);
  if (info && info->type == FileInfo::Type::Other) {
    ++skips.special_files;
    return false;
  }
  if (info && info->type == FileInfo::Type::Directory && on_pseudo_file_system(path)) {
    ++skips.pseudo_folders;
    return false;
  }
  // Only an entry whose info cannot be read fails the scan. This check comes after the skip tests,
  // which use the info only when it was read.
  if (!info) return std::unexpected(ScanError{about(path, info.error())});
  out.push_back(entry_of(std::move(path), std::move(relative), *info));
  return true;
}

ScanError listing_error(const std::filesystem::path& dir, const std::error_code& ec) {
  return ScanError{
      IoError::other(fmt::format("cannot list {}", path_error_text(dir, IoError::from_os(ec.value()))))};
}

// The walk of several folders at once: each thread lists one folder whole,
// closes it, describes its entries and queues its subfolders for any thread,
// so at most one directory per thread is open.
class ParallelWalk {
 public:
  explicit ParallelWalk(const Exclusions& exclusions) : exclusions_(exclusions) {}

  void add(std::filesystem::path dir, std::string relative) {
    pending_.push_back({std::move(dir), std::move(relative)});
  }

  // threads must be at least 1, since found[0] is used; scan_roots clamps it. The calling thread
  // works as worker 0, and the jthread scope joins every helper before error_ or any per-thread
  // result is read.
  std::expected<void, ScanError> run(std::size_t threads, std::vector<ScanEntry>& out, ScanSkips& skips) {
    std::vector<std::vector<ScanEntry>> found(threads);
    std::vector<ScanSkips> skipped(threads);
    {
      std::vector<std::jthread> helpers;
      for (std::size_t i = 1; i < threads; ++i) helpers.emplace_back([&, i] { work(found[i], skipped[i]); });
      work(found[0], skipped[0]);
    }
    if (error_) return std::unexpected(*error_);
    // Results are appended in thread index order, not walk order, so the order of entries below
    // directory roots depends on scheduling.
    for (std::size_t i = 0; i < threads; ++i) {
      out.insert(out.end(), std::make_move_iterator(found[i].begin()), std::make_move_iterator(found[i].end()));
      skips.special_files += skipped[i].special_files;
      skips.pseudo_folders += skipped[i].pseudo_folders;
    }
    return {};
  }

 private:
  struct Dir {
    std::filesystem::path path;
    std::string relative;
  };

  void work(std::vector<ScanEntry>& out, ScanSkips& skips) {
    std::vector<std::filesystem::path> listing;
    std::vector<Dir> subfolders;
    for (;;) {
      Dir dir;
      {
        std::unique_lock lock(mutex_);
        // A thread waits while the queue is empty but another thread is busy, since that thread
        // may still queue subfolders. Once the queue is empty and busy_ is zero, no work can
        // appear and every thread returns.
        changed_.wait(lock, [&] { return error_ || !pending_.empty() || busy_ == 0; });
        if (error_ || pending_.empty()) return;
        dir = std::move(pending_.back());
        pending_.pop_back();
        ++busy_;
      }
      auto listed = list(dir, listing, subfolders, out, skips);
      {
        std::lock_guard lock(mutex_);
        --busy_;
        if (!listed && !error_) error_ = listed.error();
        // Subfolders are queued under the same lock that lowers busy_, so a waiter never sees
        // busy_ at zero while work is still unqueued. After an error, nothing queued is taken
        // again.
        for (auto& sub : subfolders) pending_.push_back(std::move(sub));
      }
      subfolders.clear();
      // notify_all wakes both the threads waiting for work and those waiting for the end.
      changed_.notify_all();
    }
  }

  std::expected<void, ScanError> list(const Dir& dir, std::vector<std::filesystem::path>& listing,
                                      std::vector<Dir>& subfolders, std::vector<ScanEntry>& out, ScanSkips& skips) {
    listing.clear();
    {
      std::error_code ec;
      // The listing is read completely, and its iterator is destroyed at the end of this block
      // before any entry is described. This keeps each thread at one open directory.
      std::filesystem::directory_iterator it(dir.path, ec);
      for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) listing.push_back(it->path());
      if (ec) return std::unexpected(listing_error(dir.path, ec));
    }
    for (auto& path : listing) {
      auto taken = take_entry(exclusions_, std::move(path), dir.relative, skips, out);
      if (!taken) return std::unexpected(taken.error());
      // take_entry appended the entry when it returned true, so out.back() is that entry and
      // supplies the subfolder's path and relative path.
      if (*taken && out.back().is_dir) subfolders.push_back({out.back().path, out.back().relative_path});
    }
    return {};
  }

  const Exclusions& exclusions_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Dir> pending_;
  // Counts threads that are between taking a folder and queueing its subfolders.
  std::size_t busy_ = 0;
  // Holds only the first error; later ones are dropped.
  std::optional<ScanError> error_;
};

// One directory of the walk: its listing is read through an open handle, or,
// once the handle had to be closed to respect the bound, from memory.
struct Frame {
  std::filesystem::path dir;
  std::string relative;
  // Holds the live handle. Once it is reset, buffered and next_buffered serve the rest of the
  // listing.
  std::optional<std::filesystem::directory_iterator> open;
  std::vector<std::filesystem::path> buffered;
  std::size_t next_buffered = 0;
};

class Walker {
 public:
  Walker(const Exclusions& exclusions, std::vector<ScanEntry>& out,
         const std::function<void()>& directory_opened)
      : exclusions_(exclusions), out_(out), directory_opened_(directory_opened) {}

  // Walks depth first. A directory's entry is appended before its contents, and its handle is
  // opened as soon as the entry is taken, so the frame stack holds one frame per level of depth.
  std::expected<void, ScanError> walk(const std::filesystem::path& root, const std::string& label) {
    if (auto opened = push(root, label); !opened) return opened;
    while (!frames_.empty()) {
      auto entry = next_entry(frames_.back());
      if (!entry) return std::unexpected(entry.error());
      if (!*entry) {
        // A finished listing is popped, and the loop returns to the parent's next entry.
        frames_.pop_back();
        continue;
      }
      auto taken = take_entry(exclusions_, std::move(**entry), frames_.back().relative, skips_, out_);
      if (!taken) return std::unexpected(taken.error());
      if (*taken && out_.back().is_dir) {
        if (auto opened = push(out_.back().path, out_.back().relative_path); !opened) return opened;
      }
    }
    return {};
  }

  // Tells the log what the walks left out.
  ScanSkips& skips() { return skips_; }

  void log_skipped() const {
    if (skips_.special_files + skips_.pseudo_folders == 0) return;
    log_line(LogLevel::Info, kLogTarget,
             fmt::format("Scan skipped {} special files (FIFO, socket, device) and {} folders of pseudo file systems",
                         skips_.special_files, skips_.pseudo_folders));
  }

 private:
  std::expected<void, ScanError> push(const std::filesystem::path& dir, const std::string& relative) {
    std::size_t open_count = 0;
    // Open handles are counted afresh on each push. When the bound is reached, the first open
    // frame, the one nearest the root, is read into memory and closed before the new handle opens.
    for (const auto& frame : frames_) open_count += frame.open.has_value();
    if (open_count >= kMaxOpenDirectories) {
      for (auto& frame : frames_) {
        if (!frame.open) continue;
        if (auto drained = drain(frame); !drained) return drained;
        break;
      }
    }
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(walk_error(dir, ec));
    frames_.push_back(Frame{dir, relative, std::move(it), {}, 0});
    // The observer runs only after a successful open, so a test can count the handles open at that
    // moment.
    if (directory_opened_) directory_opened_();
    return {};
  }

  // Reads the rest of an open listing into memory and closes its handle.
  std::expected<void, ScanError> drain(Frame& frame) {
    std::error_code ec;
    // The error check sits both inside and after the loop, so a failing increment is reported
    // whether or not it leaves the iterator at its end.
    for (auto& it = *frame.open; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected(walk_error(frame.dir, ec));
      frame.buffered.push_back(it->path());
    }
    if (ec) return std::unexpected(walk_error(frame.dir, ec));
    frame.open.reset();
    return {};
  }

  std::expected<std::optional<std::filesystem::path>, ScanError> next_entry(Frame& frame) {
    if (!frame.open) {
      if (frame.next_buffered == frame.buffered.size()) return std::nullopt;
      // Buffered paths are moved out, so each one is handed out once.
      return std::move(frame.buffered[frame.next_buffered++]);
    }
    auto& it = *frame.open;
    if (it == std::filesystem::directory_iterator()) return std::nullopt;
    // The path is copied before the increment, because advancing an input iterator invalidates the
    // entry it refers to.
    std::filesystem::path path = it->path();
    std::error_code ec;
    it.increment(ec);
    if (ec) return std::unexpected(walk_error(frame.dir, ec));
    return path;
  }

  static ScanError walk_error(const std::filesystem::path& dir, const std::error_code& ec) {
    return listing_error(dir, ec);
  }

  const Exclusions& exclusions_;
  std::vector<ScanEntry>& out_;
  const std::function<void()>& directory_opened_;
  std::vector<Frame> frames_;
  ScanSkips skips_;
};

}  // namespace

std::string ScanError::message() const { return fmt::format("IO error: {}", error.message()); }

std::string root_label(const std::filesystem::path& root, std::size_t position,
                       std::set<std::string>& labels) {
  // Examples: root '/srv/My Files' gives 'My_Files', and a second root ending in 'My Files' gives
  // 'My_Files-2'. A root ending in '..' or in blanks, or with no last component, gives 'root-'
  // plus its position plus one, such as 'root-3' for position 2.
  const std::u32string source = decode_utf8(last_component(root));
  std::string label;
  for (char32_t c : source) label.push_back(label_char(c) ? static_cast<char>(c) : '_');
  // A label of dots alone would be a path step out of the restore folder.
  const bool only_dots = label.find_first_not_of('.') == std::string::npos;
  if (source.empty() || blank(source) || only_dots) label = fmt::format("root-{}", position + 1);
  std::string chosen = label;
  // Suffixes start at 2 and climb until the name is not yet in labels, which the caller shares
  // across all roots of one scan.
  for (int suffix = 2; labels.contains(chosen); ++suffix) chosen = fmt::format("{}-{}", label, suffix);
  labels.insert(chosen);
  return chosen;
}

std::expected<ScanEntry, IoError> scan_entry(const std::filesystem::path& path,
                                             std::string relative_path) {
  auto info = platform::entry_info(path);
  if (!info) return std::unexpected(about(path, info.error()));
  return entry_of(path, std::move(relative_path), *info);
}

namespace {

// The scan with one walk (`threads` 1, observed) or a parallel one.
std::expected<std::vector<ScanEntry>, ScanError> scan_with(const Exclusions& exclusions,
                                                           const std::vector<std::filesystem::path>& roots,
                                                           const std::function<void()>& directory_opened,
                                                           ScanSkips* skips, std::size_t threads) {
  // A single pattern that failed to compile stops the scan before any root is read.
  if (exclusions.has_invalid) {
    return std::unexpected(ScanError{IoError::other("Invalid exclusion pattern")});
  }
  std::vector<ScanEntry> out;
  std::set<std::string> labels;
  Walker walker(exclusions, out, directory_opened);
  ParallelWalk parallel(exclusions);
  for (std::size_t position = 0; position < roots.size(); ++position) {
    const auto& root = roots[position];
    // A root whose own info cannot be read aborts the scan. A root whose target is neither a file
    // nor a folder is only skipped.
    if (auto own = platform::entry_info(root); !own) {
      return std::unexpected(ScanError{about(root, own.error())});
    }
    // An excluded root is dropped silently, with no entry and no skip count.
    if (exclusions.excludes(utf8_of(root))) continue;
    // The decision to walk uses target_info, while the root's recorded entry comes from entry_info
    // in scan_entry, so the two can describe different types.
    auto target = platform::target_info(root);
    const bool is_file = target && target->type == FileInfo::Type::File;
    const bool is_dir = target && target->type == FileInfo::Type::Directory;
    if (!is_file && !is_dir) {
      // Only a special target is counted; a root whose target info fails is skipped without a
      // count.
      if (target && target->type == FileInfo::Type::Other) ++walker.skips().special_files;
      continue;
    }
    if (is_dir && on_pseudo_file_system(root)) {
      log_line(LogLevel::Info, kLogTarget, fmt::format("Scan skipped {}: a pseudo file system", utf8_of(root)));
      ++walker.skips().pseudo_folders;
      continue;
    }
    // Labels are numbered by position in roots, skipped roots included, so 'root-N' names the N-th
    // root given.
    const std::string label = root_label(root, position, labels);
    auto entry = scan_entry(root, label);
    if (!entry) return std::unexpected(ScanError{entry.error()});
    out.push_back(std::move(*entry));
    // With more than one thread, every directory root is queued and walked after this loop, so
    // their contents follow all root entries. With one thread, each root's contents follow its own
    // entry.
    if (is_dir && threads > 1) {
      parallel.add(root, label);
    } else if (is_dir) {
      if (auto walked = walker.walk(root, label); !walked) return std::unexpected(walked.error());
    }
  }
  if (threads > 1) {
    // ParallelWalk adds its counts into the walker's skips, so the log line and the caller's copy
    // cover both kinds of walk.
    if (auto walked = parallel.run(threads, out, walker.skips()); !walked) return std::unexpected(walked.error());
  }
  walker.log_skipped();
  // skips may be null, in which case the counts are only logged.
  if (skips) *skips = walker.skips();
  return out;
}

}  // namespace

std::expected<std::vector<ScanEntry>, ScanError> scan_roots_observed(
    const Exclusions& exclusions, const std::vector<std::filesystem::path>& roots,
    const std::function<void()>& directory_opened, ScanSkips* skips) {
  return scan_with(exclusions, roots, directory_opened, skips, 1);
}

std::expected<std::vector<ScanEntry>, ScanError> scan_roots(
    const Exclusions& exclusions, const std::vector<std::filesystem::path>& roots, ScanSkips* skips,
    std::size_t threads) {
  // Clamping to kMaxOpenDirectories keeps the parallel walk, which holds at most one handle per
  // thread, inside the same bound as Walker. A request for 0 threads becomes 1.
  return scan_with(exclusions, roots, {}, skips, std::clamp<std::size_t>(threads, 1, kMaxOpenDirectories));
}

}  // namespace ormavel::core::scan
