/*
 * Creates the C locale once, then parses a null-terminated copy of the token with strtod_l.
 */
#include "c_locale_strtod.h"

#include <clocale>
#include <cstdlib>
#include <string>

namespace ormavel::core::json {

double c_locale_strtod(const char* begin, const char* end) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  const std::string token(begin, end);
  return strtod_l(token.c_str(), nullptr, c_locale);
}

}  // namespace ormavel::core::json
