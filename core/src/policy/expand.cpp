/*
 * Expands a policy path text in two passes. First, $NAME and %NAME% references are replaced from a
 * captured list of variables; then a single `*` in one path component is matched against a
 * directory listing. process_environment snapshots the process environment for the first pass.
 * expand_policy_path chains the passes, so a variable's value can itself bring in a `*`. PathRules
 * decide whether names ignore case, whether backslash separates, and which separator joins
 * results.
 */
#include "ormavel/core/policy/expand.h"

#include <system_error>

#include <fmt/format.h>

#include "ormavel/core/encoding.h"
#include "ormavel/core/utf8_path.h"
#include "scan/text.h"

extern char** environ;

namespace ormavel::core::policy {
namespace {

namespace fs = std::filesystem;

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Folds ASCII only; other bytes compare exactly.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The value of `name` when it is set and UTF-8.
const std::string* lookup(const Environment& env, std::string_view name, PathRules rules) {
  // The first entry whose name matches decides; with names_ignore_case, "path" finds "PATH". A
  // value that is not UTF-8 counts as unset.
  for (const EnvVar& var : env) {
    const bool same = rules.names_ignore_case ? equal_folded(var.name, name) : var.name == name;
    if (same) return is_valid_utf8(var.value) ? &var.value : nullptr;
  }
  return nullptr;
}

bool is_separator(char c, PathRules rules) { return c == '/' || (rules.backslash_separates && c == '\\'); }

ExpandError error_of(ExpandError::Kind kind) { return ExpandError{kind, {}, {}}; }

}  // namespace

Environment process_environment() {
  Environment env;
  // Entries are split at their first `=`, so values may contain `=`; entries with no `=` are
  // skipped.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    env.push_back({std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))});
  }
  return env;
}

std::string ExpandError::message() const {
  switch (kind) {
    case Kind::UnsupportedWildcard:
      return "path uses unsupported wildcard";
    case Kind::TooManyWildcards:
      return "path contains more than one `*`";
    case Kind::CannotList:
      return fmt::format("cannot list {}: {}", utf8_of(directory), error.message());
  }
  return {};
}

std::string expand_env_vars(std::string_view text, const Environment& env, PathRules rules) {
  // Bytewise reading sees every reference: the characters that matter are
  // ASCII, and no byte of a multi-byte UTF-8 sequence is.
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '$') {
      std::size_t end = i + 1;
      while (end < text.size() && name_char(text[end])) ++end;
      if (end == i + 1) {
        out.push_back('$');
        ++i;
        continue;
      }
      const std::string* value = lookup(env, text.substr(i + 1, end - i - 1), rules);
      // Unset names stay as written, and inserted values are not scanned again.
      out.append(value ? std::string_view(*value) : text.substr(i, end - i));
      i = end;
    } else if (c == '%') {
      // The next `%` anywhere closes the name. "%%" gives "%", "%FOO%bar" with FOO unset is kept
      // as is, and an unmatched `%` copies the rest unchanged.
      const std::size_t close = text.find('%', i + 1);
      if (close == std::string_view::npos) {
        out.append(text.substr(i));
        break;
      }
      if (close == i + 1) {
        out.push_back('%');
      } else {
        const std::string* value = lookup(env, text.substr(i + 1, close - i - 1), rules);
        out.append(value ? std::string_view(*value) : text.substr(i, close - i + 1));
      }
      i = close + 1;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

std::expected<void, ExpandError> validate_wildcards(std::string_view text) {
  // Only one `*` is supported; "**", `?` and `[` are refused outright.
  if (text.find("**") != std::string_view::npos || text.find('?') != std::string_view::npos ||
      text.find('[') != std::string_view::npos) {
    return std::unexpected(error_of(ExpandError::Kind::UnsupportedWildcard));
  }
  const std::size_t first = text.find('*');
  if (first != std::string_view::npos && text.find('*', first + 1) != std::string_view::npos) {
    return std::unexpected(error_of(ExpandError::Kind::TooManyWildcards));
  }
  return {};
}

std::expected<std::vector<fs::path>, ExpandError> expand_wildcard_path(std::string_view text, PathRules rules) {
  if (auto valid = validate_wildcards(text); !valid) return std::unexpected(valid.error());
  const std::size_t star = text.find('*');
  // Without `*` the text is returned as one path, whether or not it exists.
  if (star == std::string_view::npos) return std::vector<fs::path>{path_from_utf8(text)};

  std::size_t start = star;
  while (start > 0 && !is_separator(text[start - 1], rules)) --start;
  std::size_t end = star;
  while (end < text.size() && !is_separator(text[end], rules)) ++end;
  // For "logs/app*.txt/x" the component is "app*.txt", with prefix "app", suffix ".txt" and tail
  // ["x"]. Empty components in the tail are dropped.
  const std::string_view prefix = text.substr(start, star - start);
  const std::string_view suffix = text.substr(star + 1, end - star - 1);
  std::vector<std::string_view> tail;
  for (std::size_t at = end; at < text.size();) {
    std::size_t next = at + 1;
    while (next < text.size() && !is_separator(text[next], rules)) ++next;
    if (next > at + 1) tail.push_back(text.substr(at + 1, next - at - 1));
    at = next;
  }
  // The base keeps its own trailing separator, so a listed name is appended to it.
  const std::string base = start > 0 ? std::string(text.substr(0, start)) : std::string(".");
  // A `*` in the first component lists ".", and results start with "." and the separator: "*.log"
  // yields "./a.log".
  const std::string lead = start > 0 ? base : base + rules.separator;

  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(path_from_utf8(base), ec);
  if (ec) {
    // A missing directory gives no matches instead of an error.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return std::unexpected(ExpandError{ExpandError::Kind::CannotList, path_from_utf8(base), IoError::from_os(ec.value())});
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string raw = utf8_of(it->path().filename());
    const std::string name = scan::lossy_utf8(raw);
    // The length check stops prefix and suffix from sharing bytes, so "a*a" does not match "a".
    // Matching folds ASCII case on the lossy name, but the joined path uses the raw name. Entries
    // of any type match, and the tail is not checked.
    if (name.size() >= prefix.size() + suffix.size() &&
        equal_folded(std::string_view(name).substr(0, prefix.size()), prefix) &&
        equal_folded(std::string_view(name).substr(name.size() - suffix.size()), suffix)) {
      std::string joined = lead + raw;
      for (std::string_view component : tail) {
        joined.push_back(rules.separator);
        joined.append(component);
      }
      out.push_back(path_from_utf8(joined));
    }
  }
  // An error while iterating discards the matches found so far.
  if (ec) {
    return std::unexpected(ExpandError{ExpandError::Kind::CannotList, path_from_utf8(base), IoError::from_os(ec.value())});
  }
  return out;
}

std::expected<std::vector<fs::path>, ExpandError> expand_policy_path(std::string_view text, const Environment& env,
                                                                     PathRules rules) {
  return expand_wildcard_path(expand_env_vars(text, env, rules), rules);
}

}  // namespace ormavel::core::policy
