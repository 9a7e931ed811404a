// Threads that leave per-thread state behind (open spans, held lock ranks, the HTTP read buffer)
// must exit cleanly, however many come and go.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http_test_server.h"
#include "ormavel/core/clock.h"
#include "ormavel/core/http/client.h"
#include "ormavel/core/locks/lock_rank.h"
#include "ormavel/core/log/log.h"

namespace ormavel::core {
namespace {

using namespace std::chrono_literals;

TEST(ThreadExit, ThreadsThatLogLockAndFetchExitCleanly) {
  test_http::Server server([](const test_http::Request& r) { return test_http::Response{200, {}, r.target}; });
  http::ClientOptions options;
  options.timeout = 5s;
  const http::Client client(options);
  const log::Logger logger(*log::Filter::parse("trace"), {}, false);
  RankedLock<std::mutex> outer(lock_rank::Rank{10});
  RankedLock<std::mutex> inner(lock_rank::Rank{20});

  constexpr int kRounds = 20;
  constexpr int kThreads = 4;
  std::atomic<int> good{0};
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        log::Span span("worker", {{"n", std::to_string(i)}});
        const bool spanned = logger.format(log::Level::Info, "t", "m", {}).find("worker{n=") != std::string::npos;
        std::lock_guard outer_held(outer);
        std::lock_guard inner_held(inner);
        http::Request request;
        request.url = server.url("/r" + std::to_string(i));
        auto answer = client.send(request);
        if (spanned && answer && answer->body == "/r" + std::to_string(i)) ++good;
      });
    }
    for (auto& thread : threads) thread.join();
  }
  EXPECT_EQ(good, kRounds * kThreads);
}

// Spans nested past the per-thread bound are left out of the line; the outer ones stay shown and
// every one comes off as it closes, in or out of order.
TEST(ThreadExit, DeepSpansKeepTheOuterOnesAndCloseInAnyOrder) {
  ManualClock clock;
  const log::Logger logger(*log::Filter::parse("trace"), {}, false, clock);
  auto line = [&] { return logger.format(log::Level::Info, "t", "m", {}); };
  const std::string bare = line();
  {
    std::vector<std::unique_ptr<log::Span>> spans;
    for (int i = 0; i < 40; ++i) spans.push_back(std::make_unique<log::Span>("s" + std::to_string(i), std::vector<log::Field>{}));
    EXPECT_NE(line().find("s0:s1:"), std::string::npos);
    EXPECT_NE(line().find(":s31:"), std::string::npos);
    EXPECT_EQ(line().find(":s32:"), std::string::npos);
    spans.erase(spans.begin());  // out of order, while past the bound
    EXPECT_EQ(line().find("s0:"), std::string::npos);
    EXPECT_NE(line().find(" s1:s2:"), std::string::npos);
    while (!spans.empty()) spans.pop_back();
  }
  EXPECT_EQ(line(), bare);
}

}  // namespace
}  // namespace ormavel::core
