#include <mutex>

#include <gtest/gtest.h>

#include "backup/backup_run.h"
#include "state_test_support.h"

namespace ormavel::daemon::backup {
namespace {

using namespace std::chrono_literals;
using core::backup::BackupProgress;

TEST(BackupProgressTracker, EachMessageBecomesTheStatusRecord) {
  state::testing::StateFixture fx;
  state::AppState app = fx.state();
  state::testing::sign_in(app, state::testing::user_profile());
  // Every status change is recorded and moves the clock 2 s, so speeds are
  // measured over known times.
  std::mutex mutex;
  std::vector<state::OperationStatus> seen;
  app.subscribe_changes([&](state::StateChange change) {
    if (change != state::StateChange::Status) return;
    std::lock_guard lock(mutex);
    seen.push_back(*app.current_operation());
    fx.clock.advance(2s);
  });

  core::backup::ProgressChannel channel(64);
  channel.send({BackupProgress::Scanning{7}});
  channel.send({BackupProgress::Hashing{"a.txt", 1, 7, 0, 0}});
  channel.send({BackupProgress::Hashing{"b.txt", 2, 7, 4'000'000, 8'000'000}});
  channel.send({BackupProgress::Notice{"ignored"}});
  channel.send({BackupProgress::Uploading{0, 4, 0, 0, 7}});
  channel.send({BackupProgress::Uploading{1, 4, 2'000'000, 10'000'000, 7}});
  channel.send({BackupProgress::Uploading{4, 4, 10'000'000, 10'000'000, 7}});
  channel.send({BackupProgress::Finishing{7, 10'000'000}});
  channel.close_sending();
  auto started = std::make_shared<std::atomic<bool>>(false);
  track_backup_progress("Docs", app, channel, started);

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

}  // namespace
}  // namespace ormavel::daemon::backup
