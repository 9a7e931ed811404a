// The directory scan of a backup's roots: every file, folder and link below
// them that no exclusion pattern matches, each with its path inside the
// backup ("<root label>/<path below the root>").
//
// One blocking call without shared state; any thread (it may start and join
// helpers of its own). The walk keeps at most 10 directories open, whatever
// the depth, and never follows links below a root.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "ormavel/core/io_error.h"
#include "ormavel/core/scan/exclusions.h"

namespace ormavel::core::scan {

struct ScanEntry {
  std::filesystem::path path;  // absolute, as the walk produced it
  std::string relative_path;   // label, then "/" and the path below the root
  std::string entry_type;      // "file", "directory" or "symlink"
  std::string mode;            // "0444" (read-only), "0755" (directory) or "0644"
  std::uint64_t size = 0;      // the entry's own size (a link's, not its target's)
  std::chrono::system_clock::time_point modified;
  bool is_dir = false;         // a directory that is not a link
};

// What the walk left out without reading it: FIFOs, sockets and devices
// (never opened), and folders on the kernel's pseudo file systems (/proc,
// /sys, control groups, ...), each skipped whole.
struct ScanSkips {
  std::uint64_t special_files = 0;
  std::uint64_t pseudo_folders = 0;
  bool operator==(const ScanSkips&) const = default;
};

struct ScanError {
  IoError error;
  std::string message() const;  // "IO error: …"
};

inline constexpr std::size_t kMaxOpenDirectories = 10;

// Fails at once with "Invalid exclusion pattern" when any pattern was invalid;
// fails as a whole (no partial list) when a root cannot be read, a directory
// cannot be listed or an entry vanishes. Roots that are neither file nor
// directory (a dangling link, a device) are skipped. When `skips` is given it
// receives the counts of what was left out (also logged in one line).
// With `threads` above 1 (at most kMaxOpenDirectories count), that many
// threads list folders at once, each keeping one open, and the entries come
// in no fixed order (the roots' own first); with 1, in the walk's order.
[[nodiscard]] std::expected<std::vector<ScanEntry>, ScanError> scan_roots(
    const Exclusions& exclusions, const std::vector<std::filesystem::path>& roots, ScanSkips* skips = nullptr,
    std::size_t threads = 1);

// A label for the root at `position` (0-based), unique within `labels`, made
// of ASCII letters, digits, "-", "." and "_" and never only dots; adds it to `labels`.
std::string root_label(const std::filesystem::path& root, std::size_t position,
                       std::set<std::string>& labels);

// Describes one path from its own metadata (links not followed).
[[nodiscard]] std::expected<ScanEntry, IoError> scan_entry(const std::filesystem::path& path,
                                                           std::string relative_path);

}  // namespace ormavel::core::scan
