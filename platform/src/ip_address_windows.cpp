/*
 * The Windows IP literal check treats any IPv4 address whose first octet is 127 as loopback, and
 * only ::1 as IPv6 loopback.
 */
#include "ormavel/platform/ip_address.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <string>

namespace ormavel::platform {

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
  const std::string literal(text);
  if (literal.find('\0') != std::string::npos) return std::nullopt;
  IN_ADDR v4{};
  if (::inet_pton(AF_INET, literal.c_str(), &v4) == 1) {
    return IpAddress{IpAddress::Family::V4, v4.S_un.S_un_b.s_b1 == 127};
  }
  IN6_ADDR v6{};
  if (::inet_pton(AF_INET6, literal.c_str(), &v6) == 1) {
    const auto* bytes = v6.u.Byte;
    // Bytes 0 to 14 at zero and byte 15 at 1 is exactly ::1.
    const bool loopback = std::all_of(bytes, bytes + 15, [](unsigned char b) { return b == 0; }) && bytes[15] == 1;
    return IpAddress{IpAddress::Family::V6, loopback};
  }
  return std::nullopt;
}

}  // namespace ormavel::platform
