// The rules that turn path texts from a request or from the service into
// relative paths that cannot leave the restore's target folder, build the
// destinations and refuse destinations that run through a link. Both "/" and
// "\" separate components, as on Windows; a drive, root or UNC prefix, ".."
// and names holding a NUL are refused. Stateless; any thread. The checks that
// read metadata never follow a link.
#pragma once

#include <filesystem>
#include <optional>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ormavel::daemon::restore {

inline constexpr std::string_view kInvalidRestorePath = "Invalid restore path";
inline constexpr std::string_view kReparsePointRefusal = "Restore destination contains a reparse point";

// Names only, in order; possibly empty. Each name is one component, never
// empty, ".", "..", and holds no separator and no NUL.
struct RelativePath {
  std::vector<std::string> names;

  bool empty() const { return names.empty(); }
  // The names joined by the platform's separator (a relative path).
  std::filesystem::path platform_path() const;
  // The names joined by "/", without a leading "/".
  std::string display() const;
  // The names joined by "\" (how messages show a path of the restore point).
  std::string backslashed() const;
  bool operator==(const RelativePath&) const = default;
  auto operator<=>(const RelativePath&) const = default;
};

// None for a text the request answers with 400: empty or only "/", a drive,
// root or UNC prefix, ".." anywhere, or a name with a NUL.
std::optional<RelativePath> parse_relative_path(std::string_view text);
// "/" + the names joined by "/" ("/" for the empty path); none when refused.
std::optional<std::string> normalize_selection_path(std::string_view text);
// parse_relative_path with the refusal "Invalid restore path".
std::expected<RelativePath, std::string> checked_restore_path(std::string_view text);

// The path with "." dropped and each ".." removing the element before it
// (the root included); none when ".." finds nothing to remove. No file-system access.
std::optional<std::filesystem::path> normalize_lexically(const std::filesystem::path& path);
// True when `candidate` lies at or under `target` after both are normalised
// lexically (compared component by component) and no existing element of it
// is a link.
bool is_inside_target(const std::filesystem::path& target, const std::filesystem::path& candidate);
// Reads every existing element of `path` and its ancestors without following
// links; a link refuses with "Restore destination contains a reparse point",
// a failed read other than absence with its error text.
std::expected<void, std::string> refuse_reparse_points(const std::filesystem::path& path);

// True when every path begins with one and the same name, equal byte for byte
// to the target's final name.
bool shares_target_name(const std::filesystem::path& target, std::span<const RelativePath> paths);
// The path without its first name when `strip`, else unchanged.
RelativePath strip_first_component(const RelativePath& path, bool strip);
// target / path.
std::filesystem::path destination_in(const std::filesystem::path& target, const RelativePath& path);

std::string unsafe_restore_directory_error();

// The names of `destination` below `target`, when it lies there lexically
// (no "..", "." or other component that is not a plain name); none otherwise.
std::optional<RelativePath> relative_to_target(const std::filesystem::path& target,
                                               const std::filesystem::path& destination);

}  // namespace ormavel::daemon::restore
