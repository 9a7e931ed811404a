// Lower-casing over ICU.
#include "ormavel/core/text/lower_case.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace ormavel::core::text {

std::string lower_case(std::string_view utf8) {
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

}  // namespace ormavel::core::text
