// UTF-8 text to and from the UTF-16 of the Windows calls; our types hold UTF-8
// and convert only at the call. Windows build only. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ormavel::core {

// Ill-formed UTF-8 becomes U+FFFD.
std::wstring utf16_from_utf8(std::string_view utf8);

// None when `utf16` is not well-formed UTF-16 (a lone surrogate).
std::optional<std::string> utf8_from_utf16(std::wstring_view utf16);

}  // namespace ormavel::core
