// Trimming of Unicode white space (the White_Space property) at both ends of
// a UTF-8 text. Any thread.
#pragma once

#include <string_view>

namespace ormavel::core::text {

// The part of `utf8` without leading and trailing white space; invalid
// sequences count as non-space.
std::string_view trim(std::string_view utf8);

}  // namespace ormavel::core::text
