/*
 * Checks that an exclusive lock held by a forked child is refused to the parent with Kind::Held
 * and is free again once the child is killed and reaped. The child reports over a pipe and then
 * pauses until the kill.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ormavel/platform/file_lock.h"
#include "test_dir.h"

namespace ormavel::platform {
namespace {

TEST(FileLock, ReleasedWhenTheHoldingProcessIsKilled) {
  TestDir dir;
  const auto path = dir / "run.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = FileLock::try_lock_exclusive(path);
    const char status = lock ? 'L' : 'F';
    (void)::write(ready[1], &status, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char status = 0;
  // The parent closed its write end first, so this read returns 0 instead of hanging if the child
  // dies before it reports.
  ASSERT_EQ(::read(ready[0], &status, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(status, 'L');
  auto refused = FileLock::try_lock_exclusive(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FileLockError::Kind::Held);
  ::kill(child, SIGKILL);
  int wait_status = 0;
  // Reaping the killed child before the retry ensures its process, and with it the lock, is gone.
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
  EXPECT_TRUE(FileLock::try_lock_exclusive(path));
}

}  // namespace
}  // namespace ormavel::platform
