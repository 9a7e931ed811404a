/*
 * Tests the lock ranks on the state's mutexes. With ORMAVEL_DEBUG_CHECKS, taking a lock whose rank
 * is not above every held rank aborts with a message naming both ranks. Retaking a held mutex,
 * even shared, also aborts, as does calling a function whose required lock is not held. The last
 * test shows that locks taken in rising rank order, and then released, can be taken again.
 */
#include <gtest/gtest.h>

#include <functional>

#include "auth/sync.h"
#include "state/lock_rank.h"
#include "state_test_support.h"

namespace ormavel::daemon::state {
namespace {

#if ORMAVEL_DEBUG_CHECKS
// Key is rank 20 and Transition 30, so taking Key while holding Transition aborts.
TEST(StateLockRankDeathTest, WrongOrderAndReentryAbort) {
  RankedMutex<LockRank::Transition> transition;
  RankedMutex<LockRank::Key> key;
  RankedSharedMutex<LockRank::BackupSets> plans;
  EXPECT_DEATH(
      {
        std::lock_guard a(transition);
        std::lock_guard b(key);
      },
      "taking rank 20 while holding rank 30");
  // A second shared lock on the same BackupSets mutex counts as retaking rank 50 and aborts.
  EXPECT_DEATH(
      {
        std::shared_lock a(plans);
        std::shared_lock b(plans);
      },
      "taking rank 50 while holding rank 50");
}

// The locks that live outside the state's own wrappers are ranked too: the
// token cells and the refresh lock of the cloud client, the small cells, the
// background-task count.
TEST(StateLockRankDeathTest, EveryLockOfTheStateIsRanked) {
  testing::StateFixture fx;
  auto state = fx.state();
  StateFields& f = state.fields();
  struct Case {
    const char* name;
    std::function<void()> wrong_order;
    const char* message;
  };
  const Case cases[] = {
      {"refresh lock under a store lock",
       [&] {
         std::shared_lock plans(f.backup_sets.mutex);
         std::lock_guard refresh(*f.refresh_lock);
       },
       "taking rank 35 while holding rank 50"},
      {"token cell under the device id",
       [&] {
         std::shared_lock device(f.device_id.mutex);
         (void)f.access_token_cell->get();
       },
       "taking rank 54 while holding rank 56"},
      {"store lock under a cell",
       [&] {
         std::shared_lock profile(f.cells.profile_dir_mutex);
         (void)f.guide.get();
       },
       "taking rank 52 while holding rank 62"},
      {"a cell under the background-task count",
       [&] {
         std::unique_lock tasks(f.tasks_mutex);
         (void)state.active_profile_dir();
       },
       "taking rank 62 while holding rank 71"},
  };
  // Each case takes a lower rank while holding a higher one: 35 under 50, 54 under 56, 52 under 62
  // and 62 under 71. The getters lock internally, and that internal lock trips the check.
  for (const auto& c : cases) EXPECT_DEATH(c.wrong_order(), c.message) << c.name;
}

// The functions documented as requiring a lock refuse to run without it.
TEST(StateLockRankDeathTest, RequiredLockMissingAborts) {
  testing::StateFixture fx;
  auto state = fx.state();
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* message;
  };
  const Case cases[] = {
      {"persist_credentials", [&] { (void)state.persist_credentials(); }, "lock not held: rank 30"},
      {"persist_backup_sets", [&] { (void)state.persist_backup_sets(); }, "lock not held: rank 30"},
      {"switch_subscriber_profile", [&] { (void)state.switch_subscriber_profile("user", "a"); },
       "lock not held: rank 30"},
      {"record_activity_while_locked",
       [&] { state.record_activity_while_locked(ActivityType::SettingsUpdated, "m", {}, std::nullopt); },
       "lock not held: rank 30"},
      {"sync_auth_state", [&] { (void)auth::sync_auth_state(state, true); }, "lock not held: rank 10"},
  };
  // The state functions need the rank 30 transition lock; sync_auth_state needs rank 10.
  for (const auto& c : cases) EXPECT_DEATH(c.call(), c.message) << c.name;

  auto transition = state.lock_transitions();
  // With the transition lock held, the rank check passes, and persist_backup_sets reaches its own
  // error for the missing subscriber binding.
  EXPECT_TRUE(state.persist_backup_sets().error() == "No subscriber binding");
}
#endif

TEST(StateLockRank, DocumentedOrderAndReleaseAllowReuse) {
  RankedMutex<LockRank::Key> key;
  RankedMutex<LockRank::Transition> transition;
  RankedSharedMutex<LockRank::BackupSets> plans;
  RankedSharedMutex<LockRank::Activities> activities;
  // Running two rounds shows that every rank is forgotten when its guard leaves scope.
  for (int round = 0; round < 2; ++round) {
    std::lock_guard a(key);
    std::lock_guard b(transition);
    { std::shared_lock c(plans); }
    std::unique_lock c(plans);
    std::unique_lock d(activities);
  }
  // Taking Transition again after the loop confirms that nothing is still recorded as held.
  std::lock_guard again(transition);
  SUCCEED();
}

}  // namespace
}  // namespace ormavel::daemon::state
