/*
 * Checks is_backup_due for interval-like plans and for daily plans, running every table in two
 * zones loaded through each zone's system name. Interval cases vary the plan's type, minutes and
 * stamps at one fixed UTC instant. Daily cases place the current time around a local slot, across
 * the spring and fall clock changes, and around missed slots.
 */
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ormavel/platform/time_zone.h"
#include "plan_test_support.h"
#include "plans/schedule.h"
#include "test_zones.h"

namespace ormavel::daemon::plans {
namespace {

using namespace std::chrono_literals;
using state::BackupSetData;
using WallTime = core::Clock::WallTime;

using test_zones::wall_clock;

// Parses a test's UTC text into the clock's wall time.
WallTime utc(std::string_view text) { return WallTime(test_zones::utc_clock(text)); }

std::string stamp(WallTime t) { return state::rfc3339_utc(t); }

// The instant of a local wall time, the earlier one when it is ambiguous.
WallTime local(const platform::TimeZone* zone, std::string_view text) { return *resolve_local_time(zone, wall_clock(text)); }

// The zone, which every system of the tests knows.
std::shared_ptr<const platform::TimeZone> zone_of(const test_zones::TestZone& zone) {
  // A zone the system does not know fails the test and hands back an empty pointer.
  auto found = platform::time_zone_named(zone.system_name());
  EXPECT_TRUE(found) << zone.system_name();
  return found;
}

TEST(DueRules, IntervalTypesMeasureFromTheLastStartElseTheLastBackup) {
  const WallTime now = utc("2026-06-01 12:00:00");
  struct Case {
    const char* what;
    std::string type;
    std::optional<std::uint32_t> minutes;
    std::optional<std::string> scheduled;
    std::optional<std::string> backup;
    bool due;
  };
  // Continuous plans wait 5 minutes, from 299 s not due to 300 s due; interval and periodic
  // default to 60 minutes, and 0 minutes is due at once. The reference is the last scheduled
  // start, read with its offset or with a blank separator. When that stamp is missing or
  // unreadable, the last backup is used instead. A stamp without an offset is unreadable, and with
  // neither stamp readable the plan is due. A future reference is not due, and manual or unknown
  // types, "Interval" included, never are.
  const std::vector<Case> cases = {
      {"continuous 299 s", "continuous", std::nullopt, stamp(now - 299s), std::nullopt, false},
      {"continuous 300 s", "continuous", std::nullopt, stamp(now - 300s), std::nullopt, true},
      {"interval never ran", "interval", std::nullopt, std::nullopt, std::nullopt, true},
      {"interval default 3599 s", "interval", std::nullopt, stamp(now - 3599s), std::nullopt, false},
      {"periodic default 3600 s", "periodic", std::nullopt, stamp(now - 3600s), std::nullopt, true},
      {"periodic 10 min", "periodic", 10, stamp(now - 600s), std::nullopt, true},
      {"interval 0 min", "interval", 0, stamp(now), std::nullopt, true},
      {"reference in the future", "interval", 1, stamp(now + 1s), std::nullopt, false},
      {"offset does not matter", "interval", 60, "2026-06-01T13:30:00+02:00", std::nullopt, false},
      {"blank separator", "interval", 60, "2026-06-01 10:59:00+00:00", std::nullopt, true},
      {"bad stamp falls back", "interval", 60, "yesterday", stamp(now - 10min), false},
      {"backup only", "continuous", 5, std::nullopt, stamp(now - 5min), true},
      {"both unreadable", "interval", 60, "x", "2026-06-01T12:00:00", true},
      {"manual", "manual", 1, std::nullopt, std::nullopt, false},
      {"unknown type", "Interval", 1, std::nullopt, std::nullopt, false},
  };
  // The same table in both zones: these rules must not depend on the zone.
  for (const test_zones::TestZone& test_zone : {test_zones::kBratislava, test_zones::kNewYork}) {
    const auto held = zone_of(test_zone);
    const platform::TimeZone* zone = held.get();
    const char* zone_name = test_zone.iana;
    for (const auto& c : cases) {
      BackupSetData plan = plan_of(c.type);
      plan.schedule_interval_minutes = c.minutes;
      plan.last_scheduled_run_at = c.scheduled;
      plan.last_backup = c.backup;
      EXPECT_EQ(is_backup_due(plan, now, zone), c.due) << zone_name << ": " << c.what;
    }
  }
}

TEST(DueRules, DailySlotInTwoZonesAcrossTheClockChanges) {
  struct Zone {
    test_zones::TestZone zone;
    const char* spring_slot_utc;  // 02:30 on the day 02:00 jumps to 03:00: 03:00 local
    const char* fall_first_utc;   // the first of the two `repeated` times on the fall day
    const char* repeated;
  };
  // In Bratislava, 2026-03-29 01:00 UTC is 03:00 local, the first minute after the skipped hour.
  // 2026-10-25 00:30 UTC is the first 02:30 there, with the second an hour later. New York's rows
  // follow the same pattern for its March jump and its repeated 01:30.
  for (const Zone& z : {Zone{test_zones::kBratislava, "2026-03-29 01:00", "2026-10-25 00:30", "02:30"},
                        Zone{test_zones::kNewYork, "2026-03-08 07:00", "2026-11-01 05:30", "01:30"}}) {
    const auto held = zone_of(z.zone);
    const platform::TimeZone* zone = held.get();
    const WallTime spring_slot = utc(z.spring_slot_utc);
    const WallTime first = utc(z.fall_first_utc);
    const WallTime second = first + 1h;
    struct Case {
      const char* what;
      std::string time;
      bool run_missed;
      std::optional<WallTime> reference;
      WallTime now;
      bool due;
    };
    // A skipped 02:30 moves to 03:00 and keeps the 15-minute window, end included. A repeated time
    // counts only at its first pass. At the second pass the window is over, and only run_missed
    // makes the plan due, unless a run was already recorded after the first pass.
    const std::vector<Case> cases = {
        {"skipped 02:30 runs at 03:00", "02:30", false, std::nullopt, spring_slot, true},
        {"not before the moved slot", "02:30", false, std::nullopt, spring_slot - 1s, false},
        {"moved slot window end", "02:30", false, std::nullopt, spring_slot + 15min, true},
        {"moved slot window over", "02:30", false, std::nullopt, spring_slot + 15min + 1s, false},
        {"repeated time: the first", z.repeated, false, std::nullopt, first + 10min, true},
        {"second pass of the time: window over", z.repeated, false, std::nullopt, second, false},
        {"second pass, missed runs, already ran", z.repeated, true, first + 1min, second, false},
        {"second pass, missed runs, never ran", z.repeated, true, std::nullopt, second, true},
    };
    for (const auto& c : cases) {
      BackupSetData plan = plan_of("daily");
      plan.schedule_time = c.time;
      plan.run_missed_schedule = c.run_missed;
      if (c.reference) plan.last_scheduled_run_at = stamp(*c.reference);
      EXPECT_EQ(is_backup_due(plan, c.now, zone), c.due) << z.zone.iana << ": " << c.what;
    }
  }
}

TEST(DueRules, DailyWindowMissedSlotsAndTodaysSlotOnly) {
  for (const test_zones::TestZone& test_zone : {test_zones::kBratislava, test_zones::kNewYork}) {
    const auto held = zone_of(test_zone);
    const platform::TimeZone* zone = held.get();
    const char* zone_name = test_zone.iana;
    const auto at = [&](const char* text) { return local(zone, text); };
    struct Case {
      const char* what;
      std::optional<std::string> time;
      bool run_missed;
      std::optional<std::string> scheduled;
      std::optional<std::string> backup;
      WallTime now;
      bool due;
    };
    // The window runs from the slot to 15 minutes after, both ends included. After it, run_missed
    // keeps the plan due until a scheduled start or a backup is recorded after the slot. Only
    // today's slot counts: at 00:30 the previous day's missed 23:00 is not run, while at 08:00
    // today's missed 02:00 is. The time needs only hours and minutes, one-digit hours allowed;
    // text after the minutes, or no time at all, means never due.
    const std::vector<Case> cases = {
        {"before the slot", "09:00", false, std::nullopt, std::nullopt, at("2026-06-01 08:59"), false},
        {"at the slot", "09:00", false, std::nullopt, std::nullopt, at("2026-06-01 09:00"), true},
        {"window end included", "09:00", false, std::nullopt, std::nullopt, at("2026-06-01 09:15"), true},
        {"window over", "09:00", false, std::nullopt, std::nullopt, at("2026-06-01 09:16"), false},
        {"missed, run missed", "09:00", true, std::nullopt, std::nullopt, at("2026-06-01 09:16"), true},
        {"ran since the slot", "09:00", true, stamp(at("2026-06-01 09:16")), std::nullopt, at("2026-06-01 12:00"),
         false},
        {"backup since the slot", "09:00", true, std::nullopt, stamp(at("2026-06-01 09:01")),
         at("2026-06-01 12:00"), false},
        {"ran yesterday", "09:00", false, stamp(at("2026-05-31 09:00")), std::nullopt, at("2026-06-01 09:05"),
         true},
        {"yesterday's 23:00 is not today's", "23:00", true, stamp(at("2026-05-30 23:00")), std::nullopt,
         at("2026-06-01 00:30"), false},
        {"today's 02:00 missed", "02:00", true, stamp(at("2026-05-31 02:00")), std::nullopt,
         at("2026-06-01 08:00"), true},
        {"one-digit hour", "9:05", false, std::nullopt, std::nullopt, at("2026-06-01 09:06"), true},
        {"no time", std::nullopt, true, std::nullopt, std::nullopt, at("2026-06-01 12:00"), false},
        {"text after the minutes", "09:00 ", true, std::nullopt, std::nullopt, at("2026-06-01 12:00"), false},
    };
    for (const auto& c : cases) {
      BackupSetData plan = plan_of("daily");
      plan.schedule_time = c.time;
      plan.run_missed_schedule = c.run_missed;
      plan.last_scheduled_run_at = c.scheduled;
      plan.last_backup = c.backup;
      EXPECT_EQ(is_backup_due(plan, c.now, zone), c.due) << zone_name << ": " << c.what;
    }
  }
}

}  // namespace
}  // namespace ormavel::daemon::plans
