// Expansion of the path texts that plans and organisation policies name:
// environment references ($NAME and %NAME%) and at most one `*` in one
// component. Reads only: the environment given, directory listings.
// Functions are pure apart from the listing and safe to call from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ormavel/core/io_error.h"

namespace ormavel::core::policy {

// How one platform reads a path text.
struct PathRules {
  bool names_ignore_case;    // environment names (ASCII letters folded)
  bool backslash_separates;  // "\" splits components as "/" does
  char separator;            // joins a listed name and the components after it
};
inline constexpr PathRules kWindowsRules{true, true, '\\'};
inline constexpr PathRules kPosixRules{false, false, '/'};
#ifdef _WIN32
inline constexpr PathRules kNativeRules = kWindowsRules;
#else
inline constexpr PathRules kNativeRules = kPosixRules;
#endif

struct EnvVar {
  std::string name;
  std::string value;  // as the system holds it; not always UTF-8
};
using Environment = std::vector<EnvVar>;

// The process's variables now.
Environment process_environment();

struct ExpandError {
  enum class Kind { UnsupportedWildcard, TooManyWildcards, CannotList };
  Kind kind = Kind::UnsupportedWildcard;
  std::filesystem::path directory{};  // CannotList
  IoError error{};                    // CannotList

  // "path uses unsupported wildcard", "path contains more than one `*`",
  // "cannot list {directory}: {error}".
  std::string message() const;
};

// Replaces "$NAME" (ASCII letters, digits, "_") and "%NAME%" by the values of
// set variables whose value is UTF-8; "%%" gives "%"; every other reference
// stays as written. Values are not expanded again. Never fails.
std::string expand_env_vars(std::string_view text, const Environment& env, PathRules rules = kNativeRules);

// Refuses "**", "?" and "[" (UnsupportedWildcard), then two or more "*"
// (TooManyWildcards).
std::expected<void, ExpandError> validate_wildcards(std::string_view text);

// A text without "*" as the one path it names (existing or not); otherwise
// one path per entry of the wildcard's folder whose name matches the
// component (ASCII case folded), followed by the later non-empty components.
// A missing folder matches nothing; any other listing failure is CannotList.
std::expected<std::vector<std::filesystem::path>, ExpandError> expand_wildcard_path(
    std::string_view text, PathRules rules = kNativeRules);

// expand_env_vars, then expand_wildcard_path: a "*" from a value is a wildcard too.
std::expected<std::vector<std::filesystem::path>, ExpandError> expand_policy_path(
    std::string_view text, const Environment& env, PathRules rules = kNativeRules);

}  // namespace ormavel::core::policy
