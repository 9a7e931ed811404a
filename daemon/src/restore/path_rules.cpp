/*
 * Parses request path texts into RelativePath names, treating "/" and "\" alike and refusing
 * roots, drives, ".." and NULs, and maps such names to and from destinations under a target.
 * normalize_lexically and relative_to_target work on path text only; is_inside_target and
 * refuse_reparse_points add a link check through platform::has_link_on_path. strip_first_component
 * and destination_in build the destinations the local restore copies to.
 */
#include "restore/path_rules.h"

#include "ormavel/core/io_error.h"
#include "ormavel/platform/safe_folder.h"
#include "ormavel/core/utf8_path.h"

namespace ormavel::daemon::restore {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// A drive prefix as the Windows parser reads one: a letter and a colon.
bool has_drive_prefix(std::string_view text) {
  // Only an ASCII letter followed by a colon counts; "C:" and "c:file" are both refused as drive
  // paths.
  return text.size() >= 2 && text[1] == ':' &&
         ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
}

std::string joined(const std::vector<std::string>& names, std::string_view separator) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += separator;
    out += name;
  }
  return out;
}

}  // namespace

std::filesystem::path RelativePath::platform_path() const {
  std::filesystem::path path;
  for (const auto& name : names) path /= core::path_from_utf8(name);
  return path;
}

std::string RelativePath::display() const { return joined(names, "/"); }
std::string RelativePath::backslashed() const { return joined(names, "\\"); }

std::optional<RelativePath> parse_relative_path(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // A root ("\x", "\\server\share", "\\?\...") or a drive ("C:", "C:a") is never relative.
  if (is_separator(text.front()) || has_drive_prefix(text)) return std::nullopt;
  RelativePath result;
  std::size_t start = 0;
  // Using <= visits the segment after the last separator too; empty segments from "a//b" or a
  // trailing separator are dropped at the emplace, so "a\.\b//c" yields a, b, c.
  while (start <= text.size()) {
    std::size_t end = start;
    while (end < text.size() && !is_separator(text[end])) ++end;
    const std::string_view name = text.substr(start, end - start);
    // ".." anywhere refuses the whole text instead of being resolved against earlier names.
    if (name == "..") return std::nullopt;
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    if (!name.empty() && name != ".") result.names.emplace_back(name);
    start = end + 1;
  }
  return result;
}

std::optional<std::string> normalize_selection_path(std::string_view text) {
  auto path = parse_relative_path(text);
  if (!path) return std::nullopt;
  // "Documents\a" becomes "/Documents/a"; a text of only "." gives the empty path and so "/".
  return "/" + path->display();
}

std::expected<RelativePath, std::string> checked_restore_path(std::string_view text) {
  auto path = parse_relative_path(text);
  if (!path) return std::unexpected(std::string(kInvalidRestorePath));
  return std::move(*path);
}

std::optional<std::filesystem::path> normalize_lexically(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> kept;
  // Root name and root directory are elements of the iteration, so "/.." pops the root and
  // "a/../.." returns none.
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  std::filesystem::path result;
  for (const auto& part : kept) result /= part;
  return result;
}

bool is_inside_target(const std::filesystem::path& target, const std::filesystem::path& candidate) {
  auto base = normalize_lexically(target);
  auto path = normalize_lexically(candidate);
  if (!base || !path) return false;
  auto b = base->begin();
  auto p = path->begin();
  for (; b != base->end(); ++b, ++p) {
    if (p == path->end() || *b != *p) return false;
  }
  // Reached only when every component of target matched; the result then depends on the link check
  // succeeding.
  return refuse_reparse_points(*path).has_value();
}

std::expected<void, std::string> refuse_reparse_points(const std::filesystem::path& path) {
  auto link = platform::has_link_on_path(path);
  if (!link) return std::unexpected(link.error().message());
  if (*link) return std::unexpected(std::string(kReparsePointRefusal));
  return {};
}

bool shares_target_name(const std::filesystem::path& target, std::span<const RelativePath> paths) {
  if (paths.empty()) return false;
  std::filesystem::path trimmed = target;
  // A trailing separator as in "C:\Restore\" leaves an empty filename, so the parent supplies the
  // name.
  if (!trimmed.has_filename()) trimmed = trimmed.parent_path();
  const std::string name = core::utf8_of(trimmed.filename());
  // A bare root such as "/" or "C:\" has no relative part and never matches.
  if (name.empty() || !trimmed.has_relative_path()) return false;
  for (const auto& path : paths) {
    if (path.empty() || path.names.front() != name) return false;
  }
  return true;
}

RelativePath strip_first_component(const RelativePath& path, bool strip) {
  if (!strip || path.empty()) return path;
  return RelativePath{{path.names.begin() + 1, path.names.end()}};
}

std::filesystem::path destination_in(const std::filesystem::path& target, const RelativePath& path) {
  std::filesystem::path destination = target;
  for (const auto& name : path.names) destination /= core::path_from_utf8(name);
  return destination;
}

std::string unsafe_restore_directory_error() { return "Server returned an unsafe restore directory"; }

std::optional<RelativePath> relative_to_target(const std::filesystem::path& target,
                                               const std::filesystem::path& destination) {
  auto t = target.begin();
  auto d = destination.begin();
  for (; t != target.end(); ++t) {
    // Empty elements from a trailing separator are skipped so "D:\Restore\" and "D:\Restore" match
    // the same destinations.
    if (t->empty()) continue;  // a trailing separator
    if (d == destination.end() || *t != *d) return std::nullopt;
    ++d;
  }
  RelativePath result;
  for (; d != destination.end(); ++d) {
    const std::string name = d->string();
    if (name.empty()) continue;
    // A component that is not a plain name refuses the whole destination rather than being
    // dropped.
    if (name == "." || name == ".." || name.find('\0') != std::string::npos || name.find('/') != std::string::npos) {
      return std::nullopt;
    }
    result.names.push_back(name);
  }
  return result;
}

}  // namespace ormavel::daemon::restore
