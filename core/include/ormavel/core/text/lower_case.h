// Full Unicode lower-casing (language-neutral rules, so one letter may become
// several), for comparisons that ignore letter case. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace ormavel::core::text {

// `utf8` lower-cased; bytes that are not UTF-8 become U+FFFD.
std::string lower_case(std::string_view utf8);

}  // namespace ormavel::core::text
