// Lower-casing over LCMapStringEx with the invariant locale.
#include "ormavel/core/text/lower_case.h"

#include <climits>

#include <windows.h>

#include "ormavel/core/wide_text.h"

namespace ormavel::core::text {

std::string lower_case(std::string_view utf8) {
  std::wstring wide = utf16_from_utf8(utf8);
  if (wide.empty() || wide.size() > INT_MAX) return utf8_from_utf16(wide).value_or(std::string());
  const int length = static_cast<int>(wide.size());
  const int needed = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(), length, nullptr, 0,
                                     nullptr, nullptr, 0);
  if (needed > 0) {
    std::wstring lower(static_cast<std::size_t>(needed), L'\0');
    if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(), length, lower.data(), needed,
                        nullptr, nullptr, 0) == needed) {
      wide = std::move(lower);
    }
  }
  // From well-formed UTF-8 the text is well-formed UTF-16 and stays so.
  return utf8_from_utf16(wide).value_or(std::string());
}

}  // namespace ormavel::core::text
