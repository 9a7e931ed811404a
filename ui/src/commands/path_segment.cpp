/*
 * Percent-encodes an id byte by byte. Unreserved ASCII is kept and every other byte becomes %XX:
 * "a/b c" gives "a%2Fb%20c".
 */
#include "commands/path_segment.h"

namespace ormavel::ui {

std::string encode_path_segment(std::string_view id) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (const char c : id) {
    // Reading the byte as unsigned keeps byte >> 4 within 0..15 for bytes of 0x80 and above.
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                       byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0xf]);
    }
  }
  return out;
}

}  // namespace ormavel::ui
