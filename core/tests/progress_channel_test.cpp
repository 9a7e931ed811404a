#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ormavel/core/backup/engine.h"

namespace ormavel::core::backup {
namespace {

using namespace std::chrono_literals;

// A window far longer than any test: a receiver that waited it out would hang the test.
constexpr auto kForever = std::chrono::milliseconds(std::chrono::hours(1));

BackupProgress numbered(std::uint64_t n) { return {BackupProgress::Hashing{"", n, 0, 0, 0}}; }

std::vector<std::uint64_t> numbers(const std::vector<BackupProgress>& messages) {
  std::vector<std::uint64_t> out;
  for (const auto& m : messages) out.push_back(std::get<BackupProgress::Hashing>(m.value).files_done);
  return out;
}

TEST(ProgressChannel, AGatheringReceiverWaitsForHalfTheCapacityThenTakesItInOrder) {
  ProgressChannel channel(8);
  std::vector<BackupProgress> got;
  std::jthread receiver([&] { EXPECT_TRUE(channel.receive_all(got, kForever)); });
  for (std::uint64_t n = 1; n <= 4; ++n) channel.send(numbered(n));
  receiver.join();
  EXPECT_EQ(numbers(got), (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

TEST(ProgressChannel, ClosingTheSendingSideEndsAGatheringWindowAtOnce) {
  ProgressChannel channel(64);
  std::vector<BackupProgress> got;
  bool more = true;
  std::jthread receiver([&] {
    while (channel.receive_all(got, kForever)) {
    }
    more = false;
  });
  channel.send(numbered(1));
  channel.send(numbered(2));
  channel.close_sending();
  receiver.join();
  EXPECT_FALSE(more);
  EXPECT_EQ(numbers(got), (std::vector<std::uint64_t>{1, 2}));
}

// Senders held at a full channel go on after every take, with and without a
// window, and nothing is lost or reordered.
TEST(ProgressChannel, SendersAtAFullChannelGoOnAfterEveryTake) {
  for (const auto gather : {0ms, 5ms}) {
    ProgressChannel channel(2);
    constexpr std::uint64_t kCount = 500;
    std::vector<std::jthread> senders;
    for (int s = 0; s < 2; ++s) {
      senders.emplace_back([&, s] {
        for (std::uint64_t n = 0; n < kCount; ++n) channel.send(numbered(s * kCount + n));
      });
    }
    std::jthread closer([&] {
      for (auto& sender : senders) sender.join();
      channel.close_sending();
    });
    std::vector<BackupProgress> got;
    while (channel.receive_all(got, gather)) {
    }
    ASSERT_EQ(got.size(), 2 * kCount) << gather.count() << " ms";
    std::uint64_t next[2] = {0, kCount};
    for (const auto n : numbers(got)) {
      const int s = n < kCount ? 0 : 1;
      EXPECT_EQ(n, next[s]++) << "each sender's messages arrive in its order";
    }
  }
}

TEST(ProgressChannel, ClosingTheReceivingSideReleasesAHeldSender) {
  ProgressChannel channel(1);
  channel.send(numbered(1));
  // Whether the sender reaches its wait before the close or not, it must come back.
  std::jthread sender([&] { channel.send(numbered(2)); });
  channel.close_receiving();
  sender.join();
  channel.close_sending();
  std::vector<BackupProgress> got;
  EXPECT_FALSE(channel.receive_all(got));
  EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace ormavel::core::backup
