#include <sched.h>

#include <thread>

#include <gtest/gtest.h>

#include "ormavel/platform/cores.h"

namespace ormavel::platform {
namespace {

TEST(UsableCores, FollowTheAffinityMaskNotTheMachine) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(usable_cores(), static_cast<std::size_t>(CPU_COUNT(&all)));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  // A thread of its own, held to one processor, so that the test's other threads keep theirs.
  std::size_t seen = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    seen = usable_cores();
  }).join();
  EXPECT_EQ(seen, 1u);
}

}  // namespace
}  // namespace ormavel::platform
