// Paths to and from the UTF-8 our strings hold. A path's std::string form is the
// ANSI code page on Windows, so conversions go through these instead.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ormavel::core {

inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// Never throws: on Windows a lone surrogate in a name becomes U+FFFD. On Linux
// the bytes stand as they are.
std::string utf8_of(const std::filesystem::path& path);

}  // namespace ormavel::core
