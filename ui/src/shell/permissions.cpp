/*
 * Checks whether a page message may reach a shell facility. A facility is allowed only for the
 * main window, while it shows an app page, and only if its name is on a fixed list.
 */
#include "shell/permissions.h"

#include <array>

namespace ormavel::ui {

bool is_app_page(std::string_view uri) {
  // The URI must be longer than the origin and have '/' right after it. So the bare origin fails,
  // and so does a host that merely begins with the origin.
  return uri.size() > kAppOrigin.size() && uri.substr(0, kAppOrigin.size()) == kAppOrigin &&
         uri[kAppOrigin.size()] == '/';
}

bool facility_allowed(std::string_view command, std::string_view window_label, std::string_view page_uri) {
  static constexpr std::array<std::string_view, 7> kAllowed{
      "plugin:event|listen", "plugin:event|unlisten", "plugin:window|set_theme", "plugin:dialog|open",
      "plugin:path|resolve_directory", "plugin:shell|open", "plugin:app|version",
  };
  // Window and page are checked before the name, so even a listed facility is refused elsewhere.
  // Names must match exactly.
  if (window_label != kMainWindowLabel || !is_app_page(page_uri)) return false;
  for (std::string_view allowed : kAllowed) {
    if (command == allowed) return true;
  }
  return false;
}

}  // namespace ormavel::ui
