#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ormavel/platform/safe_folder.h"

namespace ormavel::platform {
namespace {

// In a child process, so that the test program keeps its own limits. Exit
// codes: 0 as expected, 1 the set-up was refused, 2 a wrong limit after.
int raised_in_child(rlim_t soft, rlim_t hard, rlim_t expected) {
  const pid_t child = ::fork();
  if (child == 0) {
    struct rlimit limit {soft, hard};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(1);
    raise_open_file_limit();
    ::_exit(::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur == expected && limit.rlim_max == hard &&
                    open_file_limit() == expected
                ? 0
                : 2);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(OpenFileLimit, TheSoftLimitRisesToTheHardOneUpToItsCap) {
  struct rlimit now {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  const rlim_t hard = now.rlim_max;
  if (hard != RLIM_INFINITY && hard < 512) GTEST_SKIP() << "a hard limit of " << hard << " leaves no room to test";
  const rlim_t below_cap = hard == RLIM_INFINITY ? 4096 : std::min<rlim_t>(hard, 4096);
  struct Case {
    rlim_t soft, hard, expected;
  };
  const Case cases[] = {
      {256, below_cap, below_cap},  // raised to the hard limit
      {below_cap, below_cap, below_cap},  // already there: unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(raised_in_child(c.soft, c.hard, c.expected), 0) << c.soft << " / " << c.hard;
  if (hard == RLIM_INFINITY || hard > 65536) {
    EXPECT_EQ(raised_in_child(256, hard, 65536), 0) << "capped below a hard limit of " << hard;
  }
}

}  // namespace
}  // namespace ormavel::platform
