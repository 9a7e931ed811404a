#include <date/tz.h>

#include <exception>
#include <string>

#include "ormavel/platform/time_zone.h"

namespace ormavel::platform {

namespace {

class ZoneinfoTimeZone final : public TimeZone {
 public:
  explicit ZoneinfoTimeZone(const date::time_zone* zone) : zone_(zone) {}

  std::chrono::seconds offset_at(std::chrono::sys_seconds instant) const override {
    return zone_->get_info(instant).offset;
  }

 private:
  const date::time_zone* zone_;  // owned by the library's database, never freed
};

}  // namespace

// The library reports a missing or unreadable zone database, or an unknown
// name, by throwing.
std::shared_ptr<const TimeZone> local_time_zone() {
  try {
    return std::make_shared<ZoneinfoTimeZone>(date::current_zone());
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::shared_ptr<const TimeZone> time_zone_named(std::string_view name) {
  try {
    return std::make_shared<ZoneinfoTimeZone>(date::locate_zone(std::string(name)));
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace ormavel::platform
