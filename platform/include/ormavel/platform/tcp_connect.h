// Whether a TCP connection to a host and port can be opened: name resolution
// with the system resolver, then a connection attempt to each address in turn,
// all within one time limit. Nothing is sent; a connection that opens is closed
// at once. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ormavel::platform {

// Succeeds when some address of `host` accepted a connection on `port` before
// `limit` ran out; otherwise fails with a text that says why (resolution
// failure, the last address's refusal, or the time limit). `host` is a name or
// an IP literal without brackets.
[[nodiscard]] std::expected<void, std::string> try_tcp_connect(std::string_view host, std::uint16_t port,
                                                               std::chrono::milliseconds limit);

}  // namespace ormavel::platform
