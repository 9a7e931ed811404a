#include <gtest/gtest.h>

#include "state/lock_rank.h"

namespace ormavel::daemon::state {
namespace {

#if ORMAVEL_DEBUG_CHECKS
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
  EXPECT_DEATH(
      {
        std::shared_lock a(plans);
        std::shared_lock b(plans);
      },
      "taking rank 50 while holding rank 50");
}
#endif

TEST(StateLockRank, DocumentedOrderAndReleaseAllowReuse) {
  RankedMutex<LockRank::Key> key;
  RankedMutex<LockRank::Transition> transition;
  RankedSharedMutex<LockRank::BackupSets> plans;
  RankedSharedMutex<LockRank::Activities> activities;
  for (int round = 0; round < 2; ++round) {
    std::lock_guard a(key);
    std::lock_guard b(transition);
    { std::shared_lock c(plans); }
    std::unique_lock c(plans);
    std::unique_lock d(activities);
  }
  std::lock_guard again(transition);
  SUCCEED();
}

}  // namespace
}  // namespace ormavel::daemon::state
