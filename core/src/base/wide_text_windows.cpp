/*
 * Converts between UTF-8 and UTF-16 with the Windows API: one call measures the output, and a
 * second fills a buffer of exactly that size.
 */
#include "ormavel/core/wide_text.h"

#include <climits>

#include <windows.h>

namespace ormavel::core {

std::wstring utf16_from_utf8(std::string_view utf8) {
  // Empty input, or input longer than an int can count, gives an empty string.
  if (utf8.empty() || utf8.size() > INT_MAX) return {};
  const int length = static_cast<int>(utf8.size());
  const int units = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(units), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, out.data(), units);
  return out;
}

std::optional<std::string> utf8_from_utf16(std::wstring_view utf16) {
  // Empty input succeeds with empty text; only oversized input or a failed conversion gives
  // nullopt.
  if (utf16.empty()) return std::string();
  if (utf16.size() > INT_MAX) return std::nullopt;
  const int length = static_cast<int>(utf16.size());
  // WC_ERR_INVALID_CHARS makes an unpaired surrogate fail the call, which shows here as a
  // non-positive size.
  const int bytes =
      ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), length, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), length, out.data(), bytes, nullptr, nullptr);
  return out;
}

}  // namespace ormavel::core
