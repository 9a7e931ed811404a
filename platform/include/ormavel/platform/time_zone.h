// The rules of a time zone: the UTC offset in force at an instant, and the
// instant of a local wall time. Zones come from the system's own database
// (the zoneinfo files on Linux, the registry's zones on Windows), so a zone is
// named the way that system names it. Immutable once made: safe to share.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

namespace ormavel::platform {

class TimeZone {
 public:
  virtual ~TimeZone() = default;

  // The offset (local minus UTC) in force at `instant`.
  virtual std::chrono::seconds offset_at(std::chrono::sys_seconds instant) const = 0;

  std::chrono::local_seconds to_local(std::chrono::sys_seconds instant) const;

  // The instant of `local`: the earlier of two when the clock was set back
  // over it, nullopt when the clock jumped over it.
  std::optional<std::chrono::sys_seconds> earliest_instant(std::chrono::local_seconds local) const;
};

// The machine's zone; nullptr when it cannot be found.
std::shared_ptr<const TimeZone> local_time_zone();

// A zone by this system's name for it ("Europe/Bratislava" on Linux,
// "Central Europe Standard Time" on Windows); nullptr when unknown.
std::shared_ptr<const TimeZone> time_zone_named(std::string_view name);

}  // namespace ormavel::platform
