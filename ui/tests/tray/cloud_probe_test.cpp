/*
 * Checks `cloud_probe_target` and the reachability probe. The target takes the URL's host without
 * IPv6 brackets, and its explicit port or a default for the scheme (http and ws 80, https and wss
 * 443, ftp 21). Otherwise it fails with a message quoting the URL. Each probe stamps
 * `last_probe_at` and counts consecutive failures: `online` turns false at the second failure, and
 * one success resets the count and makes it true. A probe is due again five seconds after the last
 * one.
 */
#include "tray/cloud_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace ormavel::ui {
namespace {

using namespace std::chrono_literals;

TEST(CloudProbeTarget, TakesHostAndPortOfTheServerAddress) {
  struct Case {
    const char* api_url;
    const char* host;  // null: refused with `error`
    std::uint16_t port;
    const char* error;
  } cases[] = {
      {"https://api.example.com/v1/base", "api.example.com", 443, nullptr},
      {"http://cloud.example.com:9000", "cloud.example.com", 9000, nullptr},
      {"http://[::1]/", "::1", 80, nullptr},
      {"https://[2001:db8::7]:8443", "2001:db8::7", 8443, nullptr},
      {"http://host:443", "host", 443, nullptr},
      {"ws://host", "host", 80, nullptr},
      {"wss://host", "host", 443, nullptr},
      {"ftp://files.example.com", "files.example.com", 21, nullptr},
      {"gopher://host:70", "host", 70, nullptr},
      {"gopher://host", nullptr, 0, "Server api_url gopher://host has no port and no default for its scheme"},
      {"not a url", nullptr, 0, "Invalid server api_url not a url: Bad scheme"},
      {"https://", nullptr, 0, "Invalid server api_url https://: No host part in the URL"},
      {"file:///etc/hosts", nullptr, 0, "Server api_url file:///etc/hosts has no host"},
  };
  // A refused URL is checked only for its message; `continue` skips the host and port comparison.
  for (const Case& c : cases) {
    auto target = cloud_probe_target(c.api_url);
    if (c.host == nullptr) {
      ASSERT_FALSE(target) << c.api_url;
      EXPECT_EQ(target.error(), c.error);
      continue;
    }
    ASSERT_TRUE(target) << c.api_url << ": " << target.error();
    EXPECT_EQ(*target, (CloudProbeTarget{c.host, c.port})) << c.api_url;
  }
}

// A loopback port that refuses connections until `listen` is called on it.
class LoopbackPort {
 public:
  // Binding port 0 lets the kernel pick a free port, and `getsockname` reads it back. Until
  // `listen`, connections to it are refused at once, so failing probes finish without waiting for
  // a timeout.
  LoopbackPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackPort() { ::close(fd_); }
  void listen() { ASSERT_EQ(::listen(fd_, 4), 0); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Trace: the first refusal gives count 1, still online; 5 s later the second gives count 2,
// offline; after `listen` one success gives count 0, online.
TEST(CloudProbe, TurnsOfflineAfterTwoFailuresAndBackAfterOneSuccess) {
  core::ManualClock clock;
  LoopbackPort port;
  const CloudProbeTarget target{"127.0.0.1", port.port()};
  CloudReachability reachability;
  // A fresh `CloudReachability` is due immediately, before any probe.
  EXPECT_TRUE(cloud_probe_due(reachability, clock));

  probe_cloud_reachability(target, reachability, clock);
  EXPECT_EQ(reachability.consecutive_failures, 1u);
  EXPECT_TRUE(reachability.online);
  EXPECT_EQ(reachability.last_probe_at, clock.steady_now());

  clock.advance(5s);
  probe_cloud_reachability(target, reachability, clock);
  EXPECT_EQ(reachability.consecutive_failures, 2u);
  EXPECT_FALSE(reachability.online);

  port.listen();
  clock.advance(5s);
  probe_cloud_reachability(target, reachability, clock);
  EXPECT_EQ(reachability.consecutive_failures, 0u);
  EXPECT_TRUE(reachability.online);
  EXPECT_EQ(reachability.last_probe_at, clock.steady_now());
}

TEST(CloudProbe, IsDueFiveWholeSecondsAfterTheLastProbe) {
  core::ManualClock clock;
  CloudReachability reachability;
  int attempts = 0;
  // Replaces the real connect, checks that the probe passes a 3-second limit and reports success
  // without touching the network.
  auto count = [&](std::string_view, std::uint16_t, std::chrono::milliseconds limit) -> std::expected<void, std::string> {
    EXPECT_EQ(limit, 3s);
    ++attempts;
    return {};
  };
  probe_cloud_reachability({"host", 1}, reachability, clock, count);
  EXPECT_EQ(attempts, 1);
  // At 4999 ms the probe is not due, and 1 ms more makes it due, so exactly 5 s counts as due.
  clock.advance(4999ms);
  EXPECT_FALSE(cloud_probe_due(reachability, clock));
  clock.advance(1ms);
  EXPECT_TRUE(cloud_probe_due(reachability, clock));
}

}  // namespace
}  // namespace ormavel::ui
