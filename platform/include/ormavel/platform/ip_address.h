// Numeric IP addresses as the operating system's address parser reads them.
// Any thread.
#pragma once

#include <optional>
#include <string_view>

namespace ormavel::platform {

struct IpAddress {
  enum class Family { V4, V6 };
  Family family = Family::V4;
  bool loopback = false;  // 127.0.0.0/8 or ::1
};

// Reads a literal only: dotted-decimal IPv4 or IPv6 without brackets, never a
// host name; none for anything else.
std::optional<IpAddress> parse_ip_literal(std::string_view text);

}  // namespace ormavel::platform
