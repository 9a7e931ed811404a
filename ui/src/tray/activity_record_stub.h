// Throw-away stand-in for the activity record until records/activity.h lands.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace ormavel::ui {

struct Activity {
  std::string id;
  std::string activity_type;
  std::string message;
  std::optional<std::map<std::string, std::string>> params;
  std::string timestamp;
  std::optional<std::string> backup_set_name;
  std::optional<std::string> error_code;
};

}  // namespace ormavel::ui
