/*
 * Provides the Winsock side of the connection probe, mirroring the POSIX one. getaddrinfo results
 * are copied into SocketAddress values. One connect is made in non-blocking mode, waited on with
 * WSAPoll until done or past the deadline, and judged by SO_ERROR. Both entry points first make
 * sure Winsock is started, and SocketHolder closes the socket on every return.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include <fmt/core.h>

#include "ormavel/core/io_error.h"
#include "tcp_connect_backend.h"

namespace ormavel::platform::backend {
namespace {

std::string os_text(int code) { return core::IoError::from_os(code).message(); }

// Winsock needs one start-up per process; it stays up until the process ends.
bool winsock_started() {
  // A function-local static is initialized once even with concurrent callers, so WSAStartup runs a
  // single time; its result is kept, and a failed start is never retried.
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// Owns one socket and closes it on destruction unless it is INVALID_SOCKET.
class SocketHolder {
 public:
  explicit SocketHolder(SOCKET s) : socket_(s) {}
  SocketHolder(const SocketHolder&) = delete;
  SocketHolder& operator=(const SocketHolder&) = delete;
  ~SocketHolder() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
  }
  SOCKET get() const { return socket_; }

 private:
  SOCKET socket_;
};

}  // namespace

std::expected<std::vector<SocketAddress>, std::string> resolve_tcp(const std::string& host, std::uint16_t port) {
  if (!winsock_started()) return std::unexpected(std::string("Winsock could not be started"));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  // Here getaddrinfo returns a Winsock error code itself, so that code is formatted directly as an
  // OS error.
  if (rc != 0) return std::unexpected(fmt::format("name lookup failed: {}", os_text(rc)));
  std::vector<SocketAddress> addresses;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    SocketAddress address;
    // Addresses larger than the buffer are skipped, which can leave the list empty.
    if (a->ai_addrlen > address.bytes.size()) continue;
    std::memcpy(address.bytes.data(), a->ai_addr, a->ai_addrlen);
    address.length = int(a->ai_addrlen);
    address.family = a->ai_family;
    addresses.push_back(address);
  }
  ::freeaddrinfo(found);
  return addresses;
}

std::expected<void, std::string> connect_before(const SocketAddress& address,
                                                std::chrono::steady_clock::time_point deadline) {
  if (!winsock_started()) return std::unexpected(std::string("Winsock could not be started"));
  // Created blocking; FIONBIO below switches it to non-blocking before connecting.
  SocketHolder socket(::socket(address.family, SOCK_STREAM, IPPROTO_TCP));
  if (socket.get() == INVALID_SOCKET) {
    return std::unexpected(fmt::format("socket failed: {}", os_text(::WSAGetLastError())));
  }
  u_long non_blocking = 1;
  if (::ioctlsocket(socket.get(), FIONBIO, &non_blocking) != 0) {
    return std::unexpected(fmt::format("ioctlsocket failed: {}", os_text(::WSAGetLastError())));
  }
  const auto* target = reinterpret_cast<const sockaddr*>(address.bytes.data());
  if (::connect(socket.get(), target, address.length) == 0) return {};
  // Winsock reports an attempt in progress as WSAEWOULDBLOCK where POSIX uses EINPROGRESS.
  if (const int error = ::WSAGetLastError(); error != WSAEWOULDBLOCK) {
    return std::unexpected(fmt::format("connect failed: {}", os_text(error)));
  }
  for (;;) {
    // Rounded up so any time left gives WSAPoll at least 1 ms.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(std::string("connection timed out"));
    WSAPOLLFD waiting{socket.get(), POLLOUT, 0};
    const int ready = ::WSAPoll(&waiting, 1, int(left.count()));
    // Any poll error ends the attempt; no error is retried here.
    if (ready == SOCKET_ERROR) return std::unexpected(fmt::format("poll failed: {}", os_text(::WSAGetLastError())));
    if (ready == 0) continue;  // the deadline check above ends the wait
    int error = 0;
    int size = sizeof error;
    // Winsock's getsockopt takes the value as char* and its length as int.
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0) {
      error = ::WSAGetLastError();
    }
    if (error != 0) return std::unexpected(fmt::format("connect failed: {}", os_text(error)));
    return {};
  }
}

}  // namespace ormavel::platform::backend
