/*
 * Tests the disk-first storage of daemon settings, guide progress and backup plans. Each write
 * must reach disk before memory changes, and a failed write leaves memory matching the file.
 * Concurrent settings writes must end with memory and disk agreeing. The failure cases check the
 * exact logged or returned texts and that no change is announced.
 */
#include <thread>

#include "log_capture.h"
#include "state_test_support.h"

namespace ormavel::daemon::state::testing {
namespace {

// A minimal plan whose name is derived from its id, so plan("a") compares equal to another
// plan("a").
BackupSetData plan(std::string id) {
  BackupSetData p;
  p.id = id;
  p.name = "Plan " + id;
  p.schedule_type = "manual";
  p.status = "idle";
  return p;
}

TEST(StateSettings, DiskFirstAndSerialised) {
  StateFixture fx;
  auto state = fx.state();
  DaemonSettings next = state.current_settings();
  next.preferred_language = "";
  ASSERT_TRUE(state.store_settings(next));
  // An empty language is stored as given rather than replaced by a default.
  EXPECT_EQ(state.preferred_language(), "");

  fs::rename(fx.data() / "settings.json", fx.data() / "settings.json.old");
  // The old file is moved aside first so a directory can take its path, which makes the next write
  // fail.
  fs::create_directories(fx.data() / "settings.json");
  DaemonSettings refused = next;
  refused.backup_hour = 5;
  auto stored = state.store_settings(refused);
  ASSERT_FALSE(stored);
  EXPECT_FALSE(stored.error().empty());
  // The refused settings never reach memory; the previous ones stay current.
  EXPECT_EQ(state.current_settings(), next);
  fs::remove_all(fx.data() / "settings.json");

  std::vector<std::thread> writers;
  // Eight writers with distinct backup minutes; whichever write lands last must be the one left
  // both on disk and in memory.
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      DaemonSettings s = next;
      s.backup_minute = static_cast<std::uint8_t>(i);
      ASSERT_TRUE(state.store_settings(s));
    });
  }
  for (auto& t : writers) t.join();
  auto on_disk = store::load_settings(fx.config);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, state.current_settings());
}

TEST(StateGuide, DiskFirstAndMilestones) {
  StateFixture fx;
  auto state = fx.state();
  // Without an active signed-in profile, the update is refused.
  auto no_profile = state.update_guide_progress([](GuideRecord& g) { g.checklist_dismissed = true; });
  ASSERT_FALSE(no_profile);
  EXPECT_EQ(no_profile.error().message(), "No authenticated subscriber profile");

  const std::string key = user_profile();
  sign_in(state, key);
  fs::create_directories(fx.profile(key) / "guide.json");
  LogCapture log;
  state.record_guide_milestone(GuideMilestone::RecoveryPhraseExported);
  // The failed write of the first milestone leaves memory unchanged and is only logged.
  EXPECT_FALSE(state.fields().guide.get().recovery_phrase_exported);
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_TRUE(log.messages()[0].starts_with(
      "Could not record the RecoveryPhraseExported milestone: Cannot write the guide progress: "))
      << log.messages()[0];

  fs::remove_all(fx.profile(key) / "guide.json");
  state.record_guide_milestone(GuideMilestone::RestoreTried);
  auto saved = store::load_guide(fx.config, key);
  ASSERT_TRUE(saved);
  GuideRecord expected;
  expected.restore_tried = true;
  // Only restore_tried is set, so the earlier failed milestone left no trace.
  EXPECT_EQ(*saved, expected);
  EXPECT_EQ(state.fields().guide.get(), expected);
}

TEST(StateBackupSets, PersistOutcomes) {
  StateFixture fx;
  auto state = fx.state();
  ChangeRecorder changes(state);
  auto unbound = state.persist_backup_sets_locked();
  ASSERT_FALSE(unbound);
  // Persisting needs a bound profile; before sign_in it fails with this text.
  EXPECT_EQ(unbound.error(), "No subscriber binding");

  const std::string key = user_profile();
  sign_in(state, key);
  state.fields().backup_sets.set({plan("a")});
  ASSERT_TRUE(state.persist_backup_sets_locked());
  EXPECT_EQ(changes.take(), (std::vector{StateChange::BackupSets, StateChange::Status}));

  // A write that fails with a readable file puts memory back to the file.
  const fs::path file = fx.profile(key) / "backup_sets.json";
  // A directory at the previous-copy path makes the save fail while the registry itself stays
  // readable.
  fs::create_directories(fx.profile(key) / "backup_sets.json.previous");
  state.fields().backup_sets.set({plan("a"), plan("b")});
  LogCapture log;
  auto failed = state.persist_backup_sets_locked();
  ASSERT_FALSE(failed);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Failed to save backup sets: " + failed.error()});
  // Memory is reloaded from the file, which drops the unsaved plan b.
  EXPECT_EQ(state.fields().backup_sets.get(), std::vector{plan("a")});
  fs::remove_all(fx.profile(key) / "backup_sets.json.previous");

  // A damaged registry without a previous copy: both texts, memory kept.
  write_file(file, "{");
  state.fields().backup_sets.set({plan("c")});
  auto both = state.persist_backup_sets_locked();
  ASSERT_FALSE(both);
  EXPECT_TRUE(both.error().starts_with(
      "Backup registry needs recovery before saving; reloading the saved backup plans also failed: "))
      << both.error();
  EXPECT_EQ(state.fields().backup_sets.get(), std::vector{plan("c")});
  // Neither failure announced a change.
  EXPECT_TRUE(changes.take().empty());
}

}  // namespace
}  // namespace ormavel::daemon::state::testing
