// Path text helpers shared by the pattern matcher and the scan.
#pragma once

#include <string>
#include <string_view>

namespace ormavel::core::scan {

// Code points of UTF-8 text; every invalid sequence becomes U+FFFD.
std::u32string decode_utf8(std::string_view text);

// The text itself when it is valid UTF-8; otherwise every invalid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view text);

}  // namespace ormavel::core::scan
