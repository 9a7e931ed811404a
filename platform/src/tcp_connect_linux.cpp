/*
 * Provides the POSIX side of the connection probe. resolve_tcp turns getaddrinfo results into
 * fixed-size SocketAddress values. connect_before makes one non-blocking connect, waits with poll
 * until it finishes or the deadline passes, and reads the outcome from SO_ERROR. SocketHolder
 * closes the socket on every return path.
 */
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "ormavel/core/io_error.h"
#include "tcp_connect_backend.h"

namespace ormavel::platform::backend {
namespace {

// Owns one descriptor and closes it on destruction unless it is negative, as socket() returns on
// failure.
class SocketHolder {
 public:
  explicit SocketHolder(int fd) : fd_(fd) {}
  SocketHolder(const SocketHolder&) = delete;
  SocketHolder& operator=(const SocketHolder&) = delete;
  ~SocketHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string os_text(int code) { return core::IoError::from_os(code).message(); }

}  // namespace

std::expected<std::vector<SocketAddress>, std::string> resolve_tcp(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM means the cause is in errno; other codes get their own text from gai_strerror.
    return std::unexpected(fmt::format("name lookup failed: {}", rc == EAI_SYSTEM ? os_text(errno) : ::gai_strerror(rc)));
  }
  std::vector<SocketAddress> addresses;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    SocketAddress address;
    // An address longer than the 128-byte buffer is dropped, so a successful lookup can still
    // return an empty list.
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
  // Non-blocking from the start, so connect returns EINPROGRESS instead of waiting.
  SocketHolder socket(::socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (socket.get() < 0) return std::unexpected(fmt::format("socket failed: {}", os_text(errno)));
  const auto* target = reinterpret_cast<const sockaddr*>(address.bytes.data());
  // A connection can complete at once, for example on loopback.
  if (::connect(socket.get(), target, socklen_t(address.length)) == 0) return {};
  if (errno != EINPROGRESS) return std::unexpected(fmt::format("connect failed: {}", os_text(errno)));
  for (;;) {
    // Rounded up so any time left still polls: with 0.4 ms remaining, poll gets 1 ms rather than
    // 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(std::string("connection timed out"));
    pollfd waiting{socket.get(), POLLOUT, 0};
    const int ready = ::poll(&waiting, 1, int(left.count()));
    if (ready < 0) {
      // An interrupted poll retries with the remaining time recomputed.
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("poll failed: {}", os_text(errno)));
    }
    if (ready == 0) continue;  // the deadline check above ends the wait
    int error = 0;
    socklen_t size = sizeof error;
    // Writability only means the attempt ended; SO_ERROR says whether it failed, and a failing
    // getsockopt reports its own errno.
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error != 0) return std::unexpected(fmt::format("connect failed: {}", os_text(error)));
    return {};
  }
}

}  // namespace ormavel::platform::backend
