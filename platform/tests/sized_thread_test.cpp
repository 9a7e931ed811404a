#include "ormavel/platform/sized_thread.h"

#include <gtest/gtest.h>

#include <cstring>

namespace ormavel::platform {
namespace {

// Touches most of a 6 MiB frame: more than a default thread's stack allows on
// some systems, well within 8 MiB.
void use_deep_stack(bool& done) {
  volatile char frame[6 * 1024 * 1024];
  std::memset(const_cast<char*>(frame), 1, sizeof frame);
  done = frame[sizeof frame - 1] == 1;
}

TEST(SizedThread, RunsWorkToItsEndWithTheRequestedStack) {
  bool done = false;
  ASSERT_TRUE(run_on_sized_thread(8 * 1024 * 1024, [&] { use_deep_stack(done); }));
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace ormavel::platform
