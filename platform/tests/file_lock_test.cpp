/*
 * Checks within one process that a second exclusive lock on a path fails at once with Kind::Held,
 * that other paths lock independently, that destroying the holder frees the path, and that a
 * missing parent folder gives Kind::Open.
 */
#include "ormavel/platform/file_lock.h"

#include <gtest/gtest.h>

#include "test_dir.h"

namespace ormavel::platform {
namespace {

TEST(FileLock, SecondLockFailsAtOnceAlsoInTheSameProcess) {
  TestDir dir;
  auto first = FileLock::try_lock_exclusive(dir / "a.lock");
  ASSERT_TRUE(first);
  auto second = FileLock::try_lock_exclusive(dir / "a.lock");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, FileLockError::Kind::Held);
  EXPECT_TRUE(FileLock::try_lock_exclusive(dir / "b.lock"));  // other files are independent
  { FileLock released = std::move(*first); }
  EXPECT_TRUE(FileLock::try_lock_exclusive(dir / "a.lock"));
  auto missing_parent = FileLock::try_lock_exclusive(dir / "no" / "a.lock");
  ASSERT_FALSE(missing_parent);
  EXPECT_EQ(missing_parent.error().kind, FileLockError::Kind::Open);
}

}  // namespace
}  // namespace ormavel::platform
