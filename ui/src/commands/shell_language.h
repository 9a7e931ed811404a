// The process-wide language of the desktop program's own texts, one byte; every
// native text table is indexed by it in this order.
#pragma once

#include <cstdint>

namespace ormavel::ui {

// Any stored value other than these reads as english.
enum class ShellLanguage : std::uint8_t { slovak = 0, czech = 1, english = 2 };

ShellLanguage current_shell_language() noexcept;
void set_current_shell_language(ShellLanguage language) noexcept;

}  // namespace ormavel::ui
