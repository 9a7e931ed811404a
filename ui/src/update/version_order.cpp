/*
 * Parses release version strings into lists of unsigned 64-bit components and orders two such
 * strings. parse_release_version does all the validation and returns nothing for any malformed
 * text. compare_versions parses both sides and compares them position by position.
 */
#include "update/version_order.h"

#include <charconv>

#include "ormavel/core/text/trim.h"

namespace ormavel::ui::update {
namespace {

// Empty text is rejected, so a doubled or trailing dot, as in "1..2" or "1.2.", makes the whole
// version invalid.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// from_chars reports result_out_of_range for a value above 2^64 - 1, such as
// "18446744073709551616", so that value gives nullopt.
std::optional<std::uint64_t> component(std::string_view text) {
  if (!all_digits(text)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::vector<std::uint64_t>> parse_release_version(std::string_view text) {
  text = core::text::trim(text);
  while (text.starts_with('v')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::string_view core = text;
  std::optional<std::string_view> suffix;
  // Only the first '+' or '-' splits the text, and the suffix must be a single all-digit
  // component. So "1.0-rc1" and "1.0+1.2" fail, while "1.0+147" parses as 1, 0, 147.
  if (const auto split = text.find_first_of("+-"); split != std::string_view::npos) {
    core = text.substr(0, split);
    suffix = text.substr(split + 1);
  }
  std::vector<std::uint64_t> parts;
  for (;;) {
    const auto dot = core.find('.');
    const auto value = component(core.substr(0, dot));
    if (!value) return std::nullopt;
    parts.push_back(*value);
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  if (suffix) {
    const auto value = component(*suffix);
    if (!value) return std::nullopt;
    parts.push_back(*value);
  }
  return parts;
}

std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b) {
  const auto left = parse_release_version(a);
  const auto right = parse_release_version(b);
  if (!left || !right) return std::nullopt;
  const std::size_t length = std::max(left->size(), right->size());
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint64_t x = i < left->size() ? (*left)[i] : 0;
    const std::uint64_t y = i < right->size() ? (*right)[i] : 0;
    if (x != y) return x <=> y;
  }
  return std::strong_ordering::equal;
}

}  // namespace ormavel::ui::update
