// A blocking error box for a program that has no window of its own.
//
// The text always goes to standard error as well, so a daemon started without
// a desktop still leaves its reason behind. Safe to call from any thread; it
// never fails (a box that cannot be shown leaves only the standard-error copy).
#pragma once

#include <string_view>

namespace ormavel::platform {

// Shows `text` under `title` with an error icon and a single OK button and
// returns once the user has closed it.
void show_error_message_box(std::string_view title, std::string_view text);

}  // namespace ormavel::platform
