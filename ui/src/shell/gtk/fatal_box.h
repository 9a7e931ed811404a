// The two fatal boxes of start-up. Each writes its message to the UI log and
// to standard error, shows a modal error dialog when a display is there, and
// ends the process with exit code 2 once the user has closed it.
#pragma once

#include <string_view>

#include "commands/shell_language.h"

namespace ormavel::ui::gtk {

[[noreturn]] void show_fatal_error(std::string_view caption, std::string_view message);
[[noreturn]] void show_config_error(ShellLanguage language, std::string_view error);
[[noreturn]] void show_access_key_error(ShellLanguage language, std::string_view error);

}  // namespace ormavel::ui::gtk
