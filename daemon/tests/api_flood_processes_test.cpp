// The daemon's local API after a flood of connections that open and go away
// at once, as a hostile program on the same computer may send.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "process_test_support.h"

namespace {

using namespace process_test;

std::size_t entries_in(const std::filesystem::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// Opens a connection and leaves it at once: closed, closed after half a
// request head, or reset.
void open_and_leave(std::uint16_t port, int how) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    if (how == 1) {
      constexpr std::string_view half = "GET /api/status HTTP/1.1\r\nHost: 127.";
      (void)::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
    } else if (how == 2) {
      const linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
  }
  ::close(fd);
}

TEST(ApiFloodProcesses, TokenHolderIsAnsweredRightAfterAFloodOfDeadConnections) {
  const char* bus = TwoPrograms::session_bus();
  if (bus == nullptr) GTEST_SKIP() << "no session bus for the secure store";
  TwoPrograms p;
  p.start(bus, "ormavel.api-flood");
  ASSERT_FALSE(p.base.empty());
  ASSERT_EQ(p.call("GET", "/api/status").status, 200);
  const std::filesystem::path proc = "/proc/" + std::to_string(p.daemon->pid());
  const std::size_t threads = entries_in(proc / "task");
  const std::size_t descriptors = entries_in(proc / "fd");

  const auto port = static_cast<std::uint16_t>(std::stoi(p.base.substr(p.base.rfind(':') + 1)));
  for (int i = 0; i < 5000; ++i) open_and_leave(port, i % 3);

  // A daemon still starting a thread per dead connection keeps this one
  // queued behind them, past this limit.
  http::Request status;
  status.url = p.base + "/api/status";
  status.headers.set("x-ormavel-ui-token", p.token);
  status.timeout = std::chrono::milliseconds(1000);
  const auto started = std::chrono::steady_clock::now();
  const auto answer = p.client.send(status);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
  std::cout << "status answered " << took.count() << " ms after the flood\n";

  // Every connection's thread and descriptor are given back.
  bool settled = false;
  for (auto deadline = std::chrono::steady_clock::now() + 20s; !settled && std::chrono::steady_clock::now() < deadline;) {
    settled = entries_in(proc / "task") <= threads && entries_in(proc / "fd") <= descriptors;
    if (!settled) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(settled) << entries_in(proc / "task") << " threads (" << threads << " before), "
                       << entries_in(proc / "fd") << " descriptors (" << descriptors << " before)";
}

}  // namespace
