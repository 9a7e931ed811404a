/*
 * Converts UTF-8 bytes to code points, or repairs them into valid UTF-8, using ICU's macros;
 * ill-formed bytes become U+FFFD.
 */
#include "text.h"

#include <unicode/utf8.h>

namespace ormavel::core::scan {

// U8_NEXT_OR_FFFD replaces each maximal ill-formed subpart, as ICU's converters do.
std::u32string decode_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  std::u32string out;
  out.reserve(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT_OR_FFFD(s, i, length, c);
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

std::string lossy_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  std::string out;
  out.reserve(text.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    // A valid sequence is copied byte for byte. A negative c marks an ill-formed one, which is
    // replaced by the three UTF-8 bytes of U+FFFD.
    if (c >= 0) {
      out.append(text.data() + start, static_cast<std::size_t>(i - start));
    } else {
      out.append("\xEF\xBF\xBD");
    }
  }
  return out;
}

}  // namespace ormavel::core::scan
