// Who owns a TCP listener on the loopback interface, read from the kernel's socket
// tables (the texts of /proc/net/tcp and /proc/net/tcp6).
#pragma once

#include <cstdint>
#include <string_view>

namespace ormavel::ui {

// True when at least one LISTEN socket on `port` can take loopback connections
// (bound to a loopback or the wildcard address) and every such socket belongs to `uid`.
bool loopback_listeners_owned_by(std::string_view tcp_table, std::string_view tcp6_table, std::uint16_t port,
                                 unsigned uid);

}  // namespace ormavel::ui
