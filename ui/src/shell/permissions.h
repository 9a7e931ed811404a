// Which of the shell's own facilities ("plugin:group|command") a page may call.
// Pure; safe from any thread.
#pragma once

#include <string_view>

namespace ormavel::ui {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kAppOrigin = "ormavel://app";

// True when `uri` is a page of the embedded app ("ormavel://app/…").
bool is_app_page(std::string_view uri);

// True for the seven facilities the web app needs, called from the window
// "main" showing an app page; everything else (spawn, tray, menu,
// notifications, window setters, start at login …) is refused.
bool facility_allowed(std::string_view command, std::string_view window_label, std::string_view page_uri);

}  // namespace ormavel::ui
