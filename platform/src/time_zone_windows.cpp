/*
 * Implements TimeZone over Windows time zone records. offset_at turns an instant into a FILETIME,
 * fetches the zone's rules for that year, converts the UTC time to local time with them, and
 * returns the difference of the two as seconds. local_time_zone captures the current zone
 * settings, and time_zone_named finds a zone by its registry key name.
 */
#include <windows.h>

#include <cstdint>
#include <string>

#include "ormavel/core/wide_text.h"
#include "ormavel/platform/time_zone.h"

namespace ormavel::platform {

namespace {

// FILETIME counts 100 ns ticks since 1601-01-01 UTC.
constexpr std::int64_t ticks_per_second = 10'000'000;
constexpr std::int64_t seconds_1601_to_1970 = 11'644'473'600;

// Converts a SYSTEMTIME to Unix seconds, dropping milliseconds; a date the system cannot convert
// yields 0.
std::int64_t seconds_of(const SYSTEMTIME& time) {
  FILETIME file_time{};
  if (!::SystemTimeToFileTime(&time, &file_time)) return 0;
  const std::int64_t ticks =
      static_cast<std::int64_t>((std::uint64_t{file_time.dwHighDateTime} << 32) | file_time.dwLowDateTime);
  // For 116'444'736'000'000'000 ticks: 11'644'473'600 seconds since 1601, which is 0 Unix seconds.
  return ticks / ticks_per_second - seconds_1601_to_1970;
}

class RegistryTimeZone final : public TimeZone {
 public:
  explicit RegistryTimeZone(const DYNAMIC_TIME_ZONE_INFORMATION& zone) : zone_(zone) {}

  std::chrono::seconds offset_at(std::chrono::sys_seconds instant) const override {
    // The reverse step: Unix second 0 becomes 116'444'736'000'000'000 ticks, split into its low
    // and high halves below.
    const auto ticks = static_cast<std::uint64_t>((instant.time_since_epoch().count() + seconds_1601_to_1970) *
                                                  ticks_per_second);
    const FILETIME file_time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME utc{};
    TIME_ZONE_INFORMATION rules{};
    SYSTEMTIME local{};
    // The rules of the instant's year, applied by the call that Wine has too
    // (it lacks SystemTimeToTzSpecificLocalTimeEx).
    DYNAMIC_TIME_ZONE_INFORMATION zone = zone_;
    // Bias is in minutes, with UTC equal to local time plus bias, so a Bias of -60 and a
    // StandardBias of 0 fall back to +60 minutes.
    if (!::FileTimeToSystemTime(&file_time, &utc) || !::GetTimeZoneInformationForYear(utc.wYear, &zone, &rules) ||
        !::SystemTimeToTzSpecificLocalTime(&rules, &utc, &local)) {
      // Outside the years the system can convert: the zone's standard offset.
      return std::chrono::minutes(-(zone_.Bias + zone_.StandardBias));
    }
    // Both sides are wall-clock readings, so local 14:00 against UTC 12:00 gives 7200 seconds,
    // daylight saving included.
    return std::chrono::seconds(seconds_of(local) - seconds_of(utc));
  }

 private:
  DYNAMIC_TIME_ZONE_INFORMATION zone_;
};

}  // namespace

std::shared_ptr<const TimeZone> local_time_zone() {
  DYNAMIC_TIME_ZONE_INFORMATION zone{};
  if (::GetDynamicTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) return nullptr;
  return std::make_shared<RegistryTimeZone>(zone);
}

std::shared_ptr<const TimeZone> time_zone_named(std::string_view name) {
  const std::wstring wanted = core::utf16_from_utf8(name);
  // Walks the enumeration until a key name matches exactly or the enumeration reports anything but
  // success, which ends with nullptr.
  for (DWORD index = 0;; ++index) {
    DYNAMIC_TIME_ZONE_INFORMATION zone{};
    if (::EnumDynamicTimeZoneInformation(index, &zone) != ERROR_SUCCESS) return nullptr;
    if (wanted == zone.TimeZoneKeyName) return std::make_shared<RegistryTimeZone>(zone);
  }
}

}  // namespace ormavel::platform
