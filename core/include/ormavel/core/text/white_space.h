// The Unicode White_Space property. Pure; any thread.
#pragma once

namespace ormavel::core::text {

// True for the 25 code points Unicode gives the White_Space property.
bool is_white_space(char32_t c);

}  // namespace ormavel::core::text
