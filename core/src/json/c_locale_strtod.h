// strtod under the C locale whatever the process locale is; one backend per system.
#pragma once

namespace ormavel::core::json {

// Reads the number in [begin, end); an overflow is infinite and an underflow is
// a (signed) zero or a subnormal.
double c_locale_strtod(const char* begin, const char* end);

}  // namespace ormavel::core::json
