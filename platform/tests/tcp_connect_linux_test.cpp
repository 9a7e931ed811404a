#include "ormavel/platform/tcp_connect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace ormavel::platform {
namespace {

using namespace std::chrono_literals;

// A loopback socket bound to an ephemeral port, listening or not.
class LoopbackPort {
 public:
  explicit LoopbackPort(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    if (listening) {
      EXPECT_EQ(::listen(fd_, 4), 0);
    }
  }
  ~LoopbackPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(TcpConnect, OpensOnlyWhereSomethingListens) {
  {
    // Bound but not listening: the port stays taken and every connection is refused.
    LoopbackPort closed(false);
    auto refused = try_tcp_connect("127.0.0.1", closed.port(), 3s);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("Connection refused"), std::string::npos) << refused.error();
  }
  LoopbackPort listener(true);
  EXPECT_TRUE(try_tcp_connect("127.0.0.1", listener.port(), 3s));
  // A name goes through the resolver first.
  EXPECT_TRUE(try_tcp_connect("localhost", listener.port(), 3s));
}

TEST(TcpConnect, ReportsAnUnresolvableHost) {
  auto failed = try_tcp_connect("host name with blanks", 80, 3s);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("name lookup"), std::string::npos) << failed.error();
}

}  // namespace
}  // namespace ormavel::platform
