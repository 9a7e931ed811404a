// The desktop program's own texts (fatal boxes, tray menu, tray states) in its
// three shell languages. Pure tables; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "commands/shell_language.h"

namespace ormavel::ui {

// The tray states in their fixed byte order; 10 stands for none shown yet.
enum class TrayState : std::uint8_t {
  no_plans = 0,
  busy = 1,
  ok = 2,
  failed = 3,
  offline = 4,
  reauth_required = 5,
  daemon_unavailable = 6,
  signed_out = 7,
  starting = 8,
  verifying = 9,
  none_yet = 10,
};
inline constexpr std::size_t kTrayStateCount = 10;

// Index of a language into every text table: 0 sk, 1 cs, anything else en.
std::size_t language_index(ShellLanguage language) noexcept;
std::string_view language_code(ShellLanguage language) noexcept;

// Tooltip and status-entry text of `state`; "Ormavel" for none yet (and any
// value past the table).
std::string_view tray_state_text(ShellLanguage language, TrayState state) noexcept;

// The menu entry ids in menu order, with "" standing for a separator.
inline constexpr std::string_view kTrayMenuIds[] = {"status", "", "open", "backup_now", "check_updates", "", "quit"};
// The text of a clickable menu entry ("open", "backup_now", "check_updates",
// "quit"); empty for any other id.
std::string_view tray_menu_text(ShellLanguage language, std::string_view id) noexcept;

struct FatalBoxText {
  std::string_view caption;
  std::string_view sentence;
};
FatalBoxText configuration_box_text(ShellLanguage language) noexcept;
FatalBoxText access_key_box_text(ShellLanguage language) noexcept;

}  // namespace ormavel::ui
