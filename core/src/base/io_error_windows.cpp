/*
 * The Windows side of IoError: codes come from GetLastError, and messages come from the system's
 * text for the code, trimmed and converted to UTF-8.
 */
#include "ormavel/core/io_error.h"

#include <fmt/format.h>
#include <windows.h>

#include "ormavel/core/wide_text.h"

namespace ormavel::core {

IoError IoError::last() { return from_os(static_cast<int>(::GetLastError())); }

std::string IoError::message() const {
  if (os_error == 0) {
    return detail;
  }
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
  // pointer. LocalFree runs only after conversion because the view points into that buffer.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(os_error), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring_view text(buffer, buffer != nullptr ? length : 0);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.remove_suffix(1);
  }
  std::string utf8 = utf8_from_utf16(text).value_or("");
  if (buffer != nullptr) ::LocalFree(buffer);
  if (utf8.empty()) utf8 = "Unknown error";
  return fmt::format("{} (os error {})", utf8, os_error);
}

}  // namespace ormavel::core
