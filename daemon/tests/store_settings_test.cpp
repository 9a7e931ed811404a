#include "store/settings.h"

#include <gtest/gtest.h>

namespace ormavel::daemon::store {
namespace {

TEST(DefaultSettings, SeededFromTheConfiguration) {
  Config config;
  config.auto_start = true;
  DaemonSettings expected;
  expected.auto_start = true;
  EXPECT_EQ(default_settings(config), expected);
  EXPECT_EQ(expected.backup_hour, 2);
  EXPECT_TRUE(expected.schedule_enabled);
  EXPECT_FALSE(expected.notifications_enabled);
  EXPECT_EQ(expected.preferred_language, "en");

  config.bandwidth_limit_bps = 2'500'000;
  EXPECT_EQ(default_settings(config).bandwidth_limit_mbps, 2.5f);
}

}  // namespace
}  // namespace ormavel::daemon::store
