/*
 * Tests the platform's time zone lookups against fixed cases around daylight-saving changes, in
 * zones with whole-hour, half-hour and no offsets. It also checks unknown names and the machine's
 * own zone. Zones come from test_zones by their IANA and system names, and zone_of caches each one
 * so that every case reuses a single lookup.
 */
#include "ormavel/platform/time_zone.h"

#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "test_zones.h"

namespace ormavel::platform {
namespace {

using namespace std::chrono_literals;
using test_zones::TestZone;
using test_zones::utc_clock;
using test_zones::wall_clock;

// Each zone looked up once: on Windows a lookup walks the registry's zones.
std::shared_ptr<const TimeZone> zone_of(const TestZone& zone) {
  // Keyed by IANA name. A null result stays null in the map, so a failed lookup is tried again on
  // the next call.
  static std::map<std::string, std::shared_ptr<const TimeZone>> found;
  auto& entry = found[zone.iana];
  if (!entry) entry = time_zone_named(zone.system_name());
  return entry;
}

TEST(TimeZone, OffsetsAroundTheClockChanges) {
  struct Case {
    TestZone zone;
    const char* utc;
    std::chrono::seconds offset;
  };
  // Each zone's pairs straddle a change, with its last second before and its first second after.
  // For example, Bratislava at 01:00 UTC on 2026-03-29 moves from +1h to +2h.
  const Case cases[] = {
      {test_zones::kBratislava, "2026-01-15 12:00", 1h},
      {test_zones::kBratislava, "2026-03-29 00:59:59", 1h},
      {test_zones::kBratislava, "2026-03-29 01:00", 2h},
      {test_zones::kBratislava, "2026-10-25 00:59:59", 2h},
      {test_zones::kBratislava, "2026-10-25 01:00", 1h},
      {test_zones::kNewYork, "2026-03-08 06:59:59", -5h},
      {test_zones::kNewYork, "2026-03-08 07:00", -4h},
      {test_zones::kNewYork, "2026-11-01 05:59:59", -4h},
      {test_zones::kNewYork, "2026-11-01 06:00", -5h},
      {test_zones::kUtc, "2026-07-01 12:00", 0s},
      {test_zones::kKolkata, "2026-01-01 00:00", 5h + 30min},
      {test_zones::kKolkata, "2026-07-01 00:00", 5h + 30min},
  };
  for (const auto& c : cases) {
    const auto zone = zone_of(c.zone);
    ASSERT_TRUE(zone) << c.zone.system_name();
    EXPECT_EQ(zone->offset_at(utc_clock(c.utc)), c.offset) << c.zone.iana << " at " << c.utc;
    const auto local = zone->to_local(utc_clock(c.utc));
    // The local time must equal UTC plus the offset, compared by their counts since the epoch.
    EXPECT_EQ(local.time_since_epoch(), (utc_clock(c.utc) + c.offset).time_since_epoch()) << c.zone.iana;
  }
}

TEST(TimeZone, EarliestInstantOfSkippedRepeatedAndPlainTimes) {
  struct Case {
    TestZone zone;
    const char* local;
    const char* utc;  // nullptr: the clock jumped over it
  };
  // A repeated wall time maps to its first instant. Bratislava's 02:30 on 2026-10-25 occurs at
  // 00:30 and again at 01:30 UTC, so 00:30 is expected. A skipped one, like 02:30 on 2026-03-29,
  // has no instant.
  const Case cases[] = {
      {test_zones::kBratislava, "2026-06-01 09:00", "2026-06-01 07:00"},
      {test_zones::kBratislava, "2026-03-29 01:59:59", "2026-03-29 00:59:59"},
      {test_zones::kBratislava, "2026-03-29 02:30", nullptr},
      {test_zones::kBratislava, "2026-03-29 03:00", "2026-03-29 01:00"},
      {test_zones::kBratislava, "2026-10-25 02:30", "2026-10-25 00:30"},
      {test_zones::kBratislava, "2026-10-25 03:00", "2026-10-25 02:00"},
      {test_zones::kNewYork, "2026-03-08 02:30", nullptr},
      {test_zones::kNewYork, "2026-11-01 01:30", "2026-11-01 05:30"},
      {test_zones::kUtc, "2026-03-29 02:30", "2026-03-29 02:30"},
      {test_zones::kKolkata, "2026-06-01 00:00", "2026-05-31 18:30"},
  };
  for (const auto& c : cases) {
    const auto zone = zone_of(c.zone);
    ASSERT_TRUE(zone) << c.zone.system_name();
    const auto instant = zone->earliest_instant(wall_clock(c.local));
    if (!c.utc) {
      EXPECT_FALSE(instant) << c.zone.iana << " " << c.local;
      continue;
    }
    ASSERT_TRUE(instant) << c.zone.iana << " " << c.local;
    EXPECT_EQ(*instant, utc_clock(c.utc)) << c.zone.iana << " " << c.local;
  }
}

TEST(TimeZone, UnknownNameAndTheMachinesZone) {
  EXPECT_FALSE(time_zone_named("Nowhere/Atlantis"));
  EXPECT_FALSE(time_zone_named(""));
  // Whatever the machine's zone, it maps its own local times back.
  const auto zone = local_time_zone();
  ASSERT_TRUE(zone);
  // Floored to whole seconds, so that the round trip compares second-precision values.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto back = zone->earliest_instant(zone->to_local(now));
  ASSERT_TRUE(back);
  // Less-or-equal, not equal: when now falls in a repeated hour, the earliest instant of that wall
  // time can lie an hour earlier.
  EXPECT_LE(*back, now);
}

}  // namespace
}  // namespace ormavel::platform
