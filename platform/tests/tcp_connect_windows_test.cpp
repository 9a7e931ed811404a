/*
 * Checks on Windows that try_tcp_connect fails against a loopback port that is bound but not
 * listening, and succeeds once a socket listens there.
 */
#include "ormavel/platform/tcp_connect.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

namespace ormavel::platform {
namespace {

using namespace std::chrono_literals;

// A loopback socket bound to an ephemeral port, listening or not.
class LoopbackPort {
 public:
  explicit LoopbackPort(bool listening) {
    WSADATA data{};
    // Each instance starts Winsock itself and its destructor calls WSACleanup, so the library
    // stays initialised while any LoopbackPort lives.
    EXPECT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port zero in the zeroed address lets the system pick a free port, and getsockname then reads
    // which one it chose.
    EXPECT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int size = sizeof address;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    if (listening) {
      EXPECT_EQ(::listen(socket_, 4), 0);
    }
  }
  ~LoopbackPort() {
    ::closesocket(socket_);
    ::WSACleanup();
  }
  std::uint16_t port() const { return port_; }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
};

TEST(TcpConnectWindows, OpensOnlyWhereSomethingListens) {
  {
    LoopbackPort closed(false);
    // The inner block closes this socket before the listener is made.
    EXPECT_FALSE(try_tcp_connect("127.0.0.1", closed.port(), 3s));
  }
  LoopbackPort listener(true);
  auto opened = try_tcp_connect("127.0.0.1", listener.port(), 3s);
  // Only a failed result holds an error, so it is read only then.
  EXPECT_TRUE(opened) << (opened ? "" : opened.error());
}

}  // namespace
}  // namespace ormavel::platform
