/*
 * Classifies a textual IP literal as IPv4 or IPv6 and says whether it is loopback; text that
 * inet_pton accepts in neither form gives nullopt.
 */
#include "ormavel/platform/ip_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace ormavel::platform {

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
  const std::string literal(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, literal.c_str(), &v4) == 1) {
    return IpAddress{IpAddress::Family::V4, (ntohl(v4.s_addr) >> 24) == 127};
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, literal.c_str(), &v6) == 1) {
    return IpAddress{IpAddress::Family::V6, IN6_IS_ADDR_LOOPBACK(&v6) != 0};
  }
  return std::nullopt;
}

}  // namespace ormavel::platform
