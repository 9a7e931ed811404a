/*
 * Creates the C locale once with _create_locale, then parses a null-terminated copy of the token
 * with _strtod_l.
 */
#include "c_locale_strtod.h"

#include <clocale>
#include <cstdlib>
#include <string>

namespace ormavel::core::json {

double c_locale_strtod(const char* begin, const char* end) {
  static const _locale_t c_locale = _create_locale(LC_ALL, "C");
  const std::string token(begin, end);
  return _strtod_l(token.c_str(), nullptr, c_locale);
}

}  // namespace ormavel::core::json
