// Normalisation over NormalizeString.
#include "ormavel/core/text/normalize.h"

#include <climits>

#include <windows.h>

#include "ormavel/core/wide_text.h"

namespace ormavel::core::text {

std::optional<std::string> nfkd(std::string_view utf8) {
  const std::wstring wide = utf16_from_utf8(utf8);
  // Ill-formed input came back with U+FFFD in it: round-tripping shows it.
  if (utf8_from_utf16(wide) != utf8) return std::nullopt;
  if (wide.empty()) return std::string();
  if (wide.size() > INT_MAX) return std::nullopt;
  const int length = static_cast<int>(wide.size());
  int guess = ::NormalizeString(NormalizationKD, wide.data(), length, nullptr, 0);
  // The first answer is an estimate; a short buffer says how much more it needs.
  for (int attempt = 0; guess > 0 && attempt < 4; ++attempt) {
    std::wstring out(static_cast<std::size_t>(guess), L'\0');
    const int written = ::NormalizeString(NormalizationKD, wide.data(), length, out.data(), guess);
    if (written > 0) {
      out.resize(static_cast<std::size_t>(written));
      return utf8_from_utf16(out);
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    guess = -written;
  }
  return std::nullopt;
}

}  // namespace ormavel::core::text
