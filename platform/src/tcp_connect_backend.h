// What the shared connection probe (tcp_connect.cpp) needs of each system's sockets.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace ormavel::platform::backend {

// One resolved socket address, large enough for any family (sockaddr_storage).
struct SocketAddress {
  std::array<std::byte, 128> bytes{};
  int length = 0;
  int family = 0;
};

// The system resolver, blocking; numeric hosts need no lookup.
[[nodiscard]] std::expected<std::vector<SocketAddress>, std::string> resolve_tcp(const std::string& host,
                                                                                 std::uint16_t port);

// One non-blocking connection attempt that gives up at `deadline`; closes the socket either way.
[[nodiscard]] std::expected<void, std::string> connect_before(const SocketAddress& address,
                                                              std::chrono::steady_clock::time_point deadline);

}  // namespace ormavel::platform::backend
