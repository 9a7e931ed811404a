/*
 * Turns a path into UTF-8 text. On Windows the native UTF-16 form is converted, retried with
 * unpaired surrogates replaced by U+FFFD; elsewhere the native bytes are returned unchanged.
 */
#include "ormavel/core/utf8_path.h"

#if defined(_WIN32)
#include "ormavel/core/wide_text.h"
#endif

namespace ormavel::core {

std::string utf8_of(const std::filesystem::path& path) {
#if defined(_WIN32)
  const std::wstring& wide = path.native();
  if (auto text = utf8_from_utf16(wide)) return std::move(*text);
  std::wstring mended = wide;
  for (std::size_t i = 0; i < mended.size(); ++i) {
    const wchar_t c = mended[i];
    const bool high = c >= 0xD800 && c <= 0xDBFF;
    const bool low_next = i + 1 < mended.size() && mended[i + 1] >= 0xDC00 && mended[i + 1] <= 0xDFFF;
    // A valid pair is stepped over whole, so its low half is never taken for a lone surrogate.
    if (high && low_next) {
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      mended[i] = 0xFFFD;
    }
  }
  return utf8_from_utf16(mended).value_or(std::string{});
#else
  return path.native();
#endif
}

}  // namespace ormavel::core
