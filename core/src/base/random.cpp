/*
 * Builds UUIDs and random strings on top of the platform's random_bytes.
 */
#include "ormavel/core/random.h"

#include "ormavel/core/encoding.h"

namespace ormavel::core {

std::string uuid_v4() {
  std::uint8_t b[16];
  random_bytes(b);
  // This sets the version nibble to 4 and the top two bits of byte 8 to binary 10, as the
  // version-4 layout requires.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  std::string hex = to_hex(b);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20);
}

std::string random_string(std::size_t count, std::string_view alphabet) {
  std::string out;
  out.reserve(count);
  // Rejection sampling keeps every character equally likely.
  const unsigned limit = 256 - 256 % alphabet.size();
  while (out.size() < count) {
    std::uint8_t buffer[64];
    random_bytes(buffer);
    for (std::uint8_t v : buffer) {
      if (v < limit && out.size() < count) out.push_back(alphabet[v % alphabet.size()]);
    }
  }
  return out;
}

}  // namespace ormavel::core
