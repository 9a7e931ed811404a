/*
 * Parses a comma-separated filter text of `target=level` and bare `level` directives into a
 * Filter, and answers whether an event at a given level for a given target passes it.
 * parse_lenient keeps the good directives and collects the bad ones, while parse refuses the whole
 * text on the first bad one. choose_filter prefers a strictly valid variable over a default built
 * from one level word. Directives are kept longest target first, so enabled() is decided by the
 * first target that is a prefix of the event's target.
 */
#include <algorithm>
#include <cctype>

#include "ormavel/core/log/log.h"

namespace ormavel::core::log {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// 0 stands for "off".
std::optional<std::uint8_t> parse_level(std::string_view word) {
  static constexpr std::pair<std::string_view, std::uint8_t> kLevels[] = {
      {"off", 0},
      {"error", static_cast<std::uint8_t>(Level::Error)},
      {"warn", static_cast<std::uint8_t>(Level::Warn)},
      {"info", static_cast<std::uint8_t>(Level::Info)},
      {"debug", static_cast<std::uint8_t>(Level::Debug)},
      {"trace", static_cast<std::uint8_t>(Level::Trace)},
  };
  for (const auto& [name, value] : kLevels) {
    if (equals_ignoring_case(word, name)) return value;
  }
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  return !target.empty() && std::ranges::none_of(target, [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == '=';
  });
}

}  // namespace

std::string FilterError::message() const { return fmt::format("invalid log directive `{}`", directive); }

Filter Filter::parse_lenient(std::string_view text, std::vector<FilterError>& refused) {
  Filter filter;
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // Empty items are skipped, so "info,,debug" and a trailing comma are accepted.
    if (item.empty()) continue;

    std::size_t equals = item.find('=');
    // A bare word has no `=` and gets the empty target, which is a prefix of every target and so
    // acts as the fallback. "=info" has an empty target before its `=` and is refused below.
    std::string_view target = equals == std::string_view::npos ? std::string_view{} : trim(item.substr(0, equals));
    std::string_view level_word = equals == std::string_view::npos ? item : trim(item.substr(equals + 1));
    std::optional<std::uint8_t> level = parse_level(level_word);
    if (!level || (equals != std::string_view::npos && !valid_target(target))) {
      refused.push_back(FilterError{std::string(item)});
      continue;
    }
    // A later directive for the same target replaces the earlier one.
    std::erase_if(filter.directives_, [&](const Directive& d) { return d.target == target; });
    filter.directives_.push_back(Directive{std::string(target), *level});
  }
  // Longest target first, and stable: "info,ormavel_core=debug" orders ormavel_core before the
  // empty target, so an event for ormavel_core::x is decided by debug and any other by info.
  std::ranges::stable_sort(filter.directives_, std::greater{},
                           [](const Directive& d) { return d.target.size(); });
  for (const Directive& d : filter.directives_) filter.most_verbose_ = std::max(filter.most_verbose_, d.level);
  return filter;
}

std::expected<Filter, FilterError> Filter::parse(std::string_view text) {
  std::vector<FilterError> refused;
  Filter filter = parse_lenient(text, refused);
  if (!refused.empty()) return std::unexpected(refused.front());
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  auto wanted = static_cast<std::uint8_t>(level);
  // Levels that no directive allows are rejected without walking the list.
  if (wanted > most_verbose_) return false;
  for (const Directive& d : directives_) {
    // A plain prefix test, so target `ormavel` also covers `ormavel_daemon`.
    if (target.starts_with(d.target)) return wanted <= d.level;
  }
  return false;
}

Filter choose_filter(const std::optional<std::string>& variable, std::string_view level,
                     std::vector<FilterError>& refused) {
  // A variable with any refused directive is dropped whole, and its errors never reach refused;
  // only the fallback's do. For level "debug" the fallback text is
  // "ormavel_daemon=debug,ormavel_core=debug".
  if (variable) {
    if (auto parsed = Filter::parse(*variable)) return *parsed;
  }
  return Filter::parse_lenient(fmt::format("ormavel_daemon={0},ormavel_core={0}", level), refused);
}

}  // namespace ormavel::core::log
