#include "ormavel/platform/time_zone.h"

#include <algorithm>

namespace ormavel::platform {

using std::chrono::local_seconds;
using std::chrono::sys_seconds;

local_seconds TimeZone::to_local(sys_seconds instant) const {
  return local_seconds((instant + offset_at(instant)).time_since_epoch());
}

std::optional<sys_seconds> TimeZone::earliest_instant(local_seconds local) const {
  // A local time maps back through the offset in force a day before or a day
  // after it; zones change their offset far less often than every two days.
  const sys_seconds near(local.time_since_epoch());
  std::optional<sys_seconds> earliest;
  for (const sys_seconds probe : {near - std::chrono::days(1), near + std::chrono::days(1)}) {
    const sys_seconds candidate = near - offset_at(probe);
    if (to_local(candidate) != local) continue;
    earliest = earliest ? std::min(*earliest, candidate) : candidate;
  }
  return earliest;
}

}  // namespace ormavel::platform
