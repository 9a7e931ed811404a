// Release version texts: their grammar and their order.
//
// A version is an optional run of lowercase "v", one or more dot-separated
// decimal components and optionally "+" or "-" with one more component, which
// counts last ("1.0.0+147" is 1, 0, 0, 147). Pre-release labels are not
// versions. Pure functions; any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ormavel::ui::update {

// The components of `text` (white space around it ignored), or none when it is
// not a version (a component above 2^64 - 1 included).
std::optional<std::vector<std::uint64_t>> parse_release_version(std::string_view text);

// Compares by components, a missing position counting as 0 ("1.2" equals
// "1.2.0"); none when either text is not a version.
std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b);

}  // namespace ormavel::ui::update
