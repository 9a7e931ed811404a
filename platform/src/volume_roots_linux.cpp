/*
 * Finds the mount points of device-backed volumes from /proc/self/mountinfo. volume_roots reads
 * that file up to a size cap and hands its text to volume_roots_from_mountinfo. That function
 * splits each line into fields and keeps mounts whose source is under /dev/ and whose type is not
 * in kPseudo. It then decodes each mount point, drops duplicates and paths that are not
 * directories, and moves "/" to the front.
 */
#include "ormavel/platform/volume_roots.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>

namespace ormavel::platform {
namespace {

// File system types skipped even when their source names a /dev/ path.
constexpr std::array<std::string_view, 24> kPseudo = {
    "proc",  "sysfs",   "devtmpfs", "devpts",     "tmpfs",  "cgroup",  "cgroup2",  "overlay",
    "autofs", "mqueue", "hugetlbfs", "debugfs",   "tracefs", "securityfs", "pstore", "bpf",
    "configfs", "fusectl", "binfmt_misc", "ramfs", "nsfs",  "efivarfs", "rpc_pipefs", "selinuxfs"};

// Splits on spaces only, and runs of spaces give no empty fields: "a  b" yields a and b.
std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    const std::size_t start = pos;
    while (pos < line.size() && line[pos] != ' ') ++pos;
    if (pos > start) out.push_back(line.substr(start, pos - start));
  }
  return out;
}

// The kernel writes blanks, tabs, line ends and backslashes of a path as \ooo.
std::string unescape(std::string_view text) {
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Decodes only a backslash followed by three octal digits, all in range: \040 becomes 4*8 =
    // 32, a space; any other backslash is copied as is.
    if (text[i] == '\\' && i + 3 < text.size() && octal(text[i + 1]) && octal(text[i + 2]) && octal(text[i + 3])) {
      out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a mount point reached through a link counts if its target is a
  // directory.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<std::string> volume_roots_from_mountinfo(std::string_view mountinfo) {
  std::vector<std::string> roots;
  bool has_root = false;
  std::size_t pos = 0;
  while (pos < mountinfo.size()) {
    std::size_t end = mountinfo.find('\n', pos);
    if (end == std::string_view::npos) end = mountinfo.size();
    const auto fields = split_blanks(mountinfo.substr(pos, end - pos));
    // The last line may lack a newline; pos then passes the end and the loop stops.
    pos = end + 1;
    // id parent major:minor root mount-point options [optional...] - type source super-options
    const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    // Needs the mount-point field and, after the dash, at least the type and source.
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 3) continue;
    const std::string_view type = *(dash + 1);
    const std::string_view source = *(dash + 2);
    if (!source.starts_with("/dev/")) continue;
    if (std::find(kPseudo.begin(), kPseudo.end(), type) != kPseudo.end()) continue;
    std::string mount_point = unescape(fields[4]);
    // A point mounted more than once keeps its first entry.
    if (std::find(roots.begin(), roots.end(), mount_point) != roots.end()) continue;
    if (!is_directory(mount_point)) continue;
    if (mount_point == "/") has_root = true;
    roots.push_back(std::move(mount_point));
  }
  if (has_root) {
    // Stable, so the other roots keep their mountinfo order: /boot, /, /home becomes /, /boot,
    // /home.
    std::stable_partition(roots.begin(), roots.end(), [](const std::string& root) { return root == "/"; });
  }
  return roots;
}

std::vector<std::string> volume_roots() {
  std::ifstream in("/proc/self/mountinfo", std::ios::binary);
  std::string text;
  constexpr std::size_t cap = 4 * 1024 * 1024;
  char buffer[65536];
  // Reading stops after the chunk that reaches the cap, so text can pass 4 MiB by less than one
  // buffer; a failed open gives empty text and no roots.
  while (in && text.size() < cap) {
    in.read(buffer, sizeof buffer);
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  return volume_roots_from_mountinfo(text);
}

}  // namespace ormavel::platform
