#include "ormavel/core/text/trim.h"

#include <unicode/utf8.h>

#include "ormavel/core/text/white_space.h"

namespace ormavel::core::text {

// One forward pass (U8_NEXT is a macro only; stepping back needs ICU's library).
std::string_view trim(std::string_view utf8) {
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto length = static_cast<int32_t>(utf8.size());
  int32_t begin = -1;
  int32_t end = 0;
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c >= 0 && is_white_space(static_cast<char32_t>(c))) continue;
    if (begin < 0) begin = start;
    end = i;
  }
  if (begin < 0) return utf8.substr(utf8.size());
  return utf8.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace ormavel::core::text
