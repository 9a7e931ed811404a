// The time zones of the tests, by each system's own name, and a reader of
// "YYYY-MM-DD HH:MM[:SS]" wall-clock texts.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

namespace ormavel::test_zones {

struct TestZone {
  const char* iana;
  const char* windows;

  const char* system_name() const {
#ifdef _WIN32
    return windows;
#else
    return iana;
#endif
  }
};

inline constexpr TestZone kBratislava{"Europe/Bratislava", "Central Europe Standard Time"};
inline constexpr TestZone kNewYork{"America/New_York", "Eastern Standard Time"};
inline constexpr TestZone kUtc{"UTC", "UTC"};
inline constexpr TestZone kKolkata{"Asia/Kolkata", "India Standard Time"};

// Midnight of 1970-01-01 for a text that does not read.
inline std::chrono::local_seconds wall_clock(std::string_view text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  const std::string copy(text);
  if (std::sscanf(copy.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &sec) < 5) return {};
  const std::chrono::local_days day{std::chrono::year(y) / std::chrono::month(unsigned(mo)) /
                                    std::chrono::day(unsigned(d))};
  return day + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(sec);
}

inline std::chrono::sys_seconds utc_clock(std::string_view text) {
  return std::chrono::sys_seconds(wall_clock(text).time_since_epoch());
}

}  // namespace ormavel::test_zones
