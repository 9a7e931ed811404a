#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "backup/backup_run.h"
#include "state_test_support.h"

namespace ormavel::daemon::backup {
namespace {

using namespace std::chrono_literals;
using core::backup::BackupProgress;

// A signed-in state that keeps every status record set, moving the clock by
// `step` at each, so that speeds are measured over known times.
struct RecordedStatus {
  explicit RecordedStatus(std::chrono::seconds step) {
    state::testing::sign_in(app, state::testing::user_profile());
    app.subscribe_changes([this, step](state::StateChange change) {
      if (change != state::StateChange::Status) return;
      std::lock_guard lock(mutex);
      seen.push_back(*app.current_operation());
      fx.clock.advance(step);
    });
  }

  state::testing::StateFixture fx;
  state::AppState app = fx.state();
  std::mutex mutex;
  std::vector<state::OperationStatus> seen;
};

// Hands the tracker one message at a time, each once it has taken the one
// before, so that every message sets a record of its own.
void track_one_at_a_time(const state::AppState& app, std::vector<BackupProgress> messages,
                         const std::shared_ptr<std::atomic<bool>>& started) {
  core::backup::ProgressChannel channel(1);
  std::jthread sender([&] {
    for (auto& message : messages) channel.send(std::move(message));
    channel.close_sending();
  });
  track_backup_progress("Docs", app, channel, started);
}

TEST(BackupProgressTracker, EachMessageBecomesTheStatusRecord) {
  RecordedStatus recorded(2s);
  state::AppState& app = recorded.app;
  const std::vector<state::OperationStatus>& seen = recorded.seen;

  auto started = std::make_shared<std::atomic<bool>>(false);
  track_one_at_a_time(app,
                      {{BackupProgress::Scanning{7}},
                       {BackupProgress::Hashing{"a.txt", 1, 7, 0, 0}},
                       {BackupProgress::Hashing{"b.txt", 2, 7, 4'000'000, 8'000'000}},
                       {BackupProgress::Notice{"ignored"}},
                       {BackupProgress::Uploading{0, 4, 0, 0, 7}},
                       {BackupProgress::Uploading{1, 4, 2'000'000, 10'000'000, 7}},
                       {BackupProgress::Uploading{4, 4, 10'000'000, 10'000'000, 7}},
                       {BackupProgress::Finishing{7, 10'000'000}}},
                      started);

  struct Want {
    float progress;
    std::optional<std::string> file;
    std::uint64_t files_done, files_total, bytes_done, bytes_total;
    float speed;
    std::optional<std::uint64_t> eta;
  };
  const std::vector<Want> want = {
      {2, std::nullopt, 0, 7, 0, 0, 0, std::nullopt},
      {20, "a.txt", 1, 7, 0, 0, 0, std::nullopt},
      {static_cast<float>(2 + 18 * 0.5), "b.txt", 2, 7, 4'000'000, 8'000'000, 2.0f, std::nullopt},
      {98, std::nullopt, 7, 7, 0, 0, 0, std::nullopt},
      {static_cast<float>(20 + 78 * 0.2), std::nullopt, 7, 7, 2'000'000, 10'000'000, 1.0f, 8},
      {98, std::nullopt, 7, 7, 10'000'000, 10'000'000, 2.5f, std::nullopt},
      {99, std::nullopt, 7, 7, 10'000'000, 10'000'000, 0, std::nullopt},
  };
  ASSERT_EQ(seen.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].operation_type, "backup");
    EXPECT_EQ(seen[i].backup_set_name, "Docs");
    EXPECT_FLOAT_EQ(seen[i].progress, want[i].progress);
    EXPECT_EQ(seen[i].current_file, want[i].file);
    EXPECT_EQ(seen[i].files_processed, want[i].files_done);
    EXPECT_EQ(seen[i].files_total, want[i].files_total);
    EXPECT_EQ(seen[i].bytes_processed, want[i].bytes_done);
    EXPECT_EQ(seen[i].bytes_total, want[i].bytes_total);
    EXPECT_FLOAT_EQ(seen[i].speed_mbps, want[i].speed);
    EXPECT_EQ(seen[i].eta_seconds, want[i].eta);
  }
  // "backup_started" once, at the first upload message.
  const auto activities = app.newest_activities(10);
  ASSERT_EQ(activities.size(), 1u);
  EXPECT_EQ(activities[0].activity_type, "backup_started");
  EXPECT_EQ(activities[0].message, "Backup started for Docs");
  EXPECT_TRUE(started->load());
}

// Under a bandwidth limit the transfers start with a burst (the first
// chunks fill the socket buffers) and go on at the limit; the senders' counts
// arrive out of order. What a user reads: bytes that never go back, the rate
// of the last seconds, and a time left only once a rate is known.
TEST(BackupProgressTracker, SpeedFollowsTheRecentRateAndCountsNeverGoBack) {
  RecordedStatus recorded(1s);
  state::AppState& app = recorded.app;
  const std::vector<state::OperationStatus>& seen = recorded.seen;

  constexpr std::uint64_t kTotal = 100'000'000;
  // 10 MB within the first 2 s, then 1 MB/s for 30 s, two counts swapped on the way.
  std::vector<std::uint64_t> counts = {0, 5'000'000, 10'000'000};
  for (std::uint64_t s = 1; s <= 30; ++s) counts.push_back((10 + s) * 1'000'000);
  std::swap(counts[10], counts[11]);
  std::vector<BackupProgress> messages;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    messages.push_back({BackupProgress::Uploading{i, 100, counts[i], kTotal, 5}});
  }
  track_one_at_a_time(app, std::move(messages), std::make_shared<std::atomic<bool>>(false));

  ASSERT_EQ(seen.size(), counts.size());
  // The transfers have just begun: no rate and no time left yet.
  EXPECT_EQ(seen[0].speed_mbps, 0.0f);
  EXPECT_EQ(seen[0].eta_seconds, std::nullopt);
  for (std::size_t i = 1; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(seen[i].bytes_processed, seen[i - 1].bytes_processed);
    EXPECT_GE(seen[i].progress, seen[i - 1].progress);
  }
  // After 30 s at 1 MB/s the burst has left the window.
  const state::OperationStatus& last = seen.back();
  EXPECT_EQ(last.bytes_processed, 40'000'000u);
  EXPECT_NEAR(last.speed_mbps, 1.0f, 0.01f);
  ASSERT_TRUE(last.eta_seconds);
  EXPECT_NEAR(static_cast<double>(*last.eta_seconds), 60.0, 1.0);
}

// Thousands of small files a second: what queued up while the tracker was
// busy sets one record, the newest, and nothing of it is lost on the way.
TEST(BackupProgressTracker, AQueuedBurstSetsOnlyItsNewestRecord) {
  RecordedStatus recorded(0s);
  state::AppState& app = recorded.app;
  const std::vector<state::OperationStatus>& seen = recorded.seen;

  core::backup::ProgressChannel channel(64);
  channel.send({BackupProgress::Scanning{3}});
  for (std::uint64_t i = 0; i < 3; ++i) channel.send({BackupProgress::Hashing{fmt::format("f{}", i), i, 3, i, 3}});
  channel.send({BackupProgress::Uploading{1, 2, 6'000'000, 8'000'000, 3}});
  channel.send({BackupProgress::Uploading{0, 2, 2'000'000, 8'000'000, 3}});  // a sender that finished late
  channel.send({BackupProgress::Notice{"ignored"}});
  channel.close_sending();
  auto started = std::make_shared<std::atomic<bool>>(false);
  track_backup_progress("Docs", app, channel, started);

  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].files_total, 3u);
  EXPECT_EQ(seen[0].bytes_processed, 6'000'000u);  // the largest count of the burst, not the last
  EXPECT_EQ(seen[0].bytes_total, 8'000'000u);
  EXPECT_FLOAT_EQ(seen[0].progress, static_cast<float>(20 + 78 * 0.75));
  EXPECT_EQ(seen[0].current_file, std::nullopt);
  const auto activities = app.newest_activities(10);
  ASSERT_EQ(activities.size(), 1u);
  EXPECT_EQ(activities[0].activity_type, "backup_started");
  EXPECT_TRUE(started->load());
}

}  // namespace
}  // namespace ormavel::daemon::backup
