/*
 * Changes what the tray shows while holding the state's shown lock the whole time, so a state
 * update and a language rebuild never interleave. The status lock is taken only inside it, which
 * keeps the declared lock order.
 */
#include "shell/tray_ui_state.h"

#include <mutex>

namespace ormavel::ui {

TrayState TrayUiState::shown_state() {
  std::lock_guard lock(shown_lock_);
  return shown_;
}

std::expected<bool, std::string> update_tray_status(TrayPort* tray, TrayUiState* state, TrayState new_state) {
  if (tray == nullptr) return std::unexpected(std::string("Tray icon is not available"));
  if (state == nullptr) return std::unexpected(std::string("Tray state is not available"));
  std::lock_guard shown(state->shown_lock_);
  // An unchanged state returns false before any tray call.
  if (state->shown_ == new_state) return false;
  if (auto set = tray->set_image(render_tray_icon(state->base_icon_, new_state)); !set) {
    return std::unexpected(set.error());
  }
  const std::string_view text = tray_state_text(current_shell_language(), new_state);
  if (auto set = tray->set_tooltip(text); !set) return std::unexpected(set.error());
  {
    std::lock_guard status(state->status_lock_);
    if (auto set = state->status_entry_->set_text(text); !set) return std::unexpected(set.error());
  }
  // Recorded only after every call has succeeded, so a partial failure is retried in full next
  // time.
  state->shown_ = new_state;
  return true;
}

std::expected<void, std::string> rebuild_tray_for_language(TrayPort* tray, TrayUiState* state, ShellLanguage language) {
  if (tray == nullptr) return std::unexpected(std::string("Tray icon is not available"));
  if (state == nullptr) return std::unexpected(std::string("Tray state is not available"));
  std::lock_guard shown(state->shown_lock_);
  // The new menu's status entry already reads the shown state's text in the new language.
  auto menu = tray->build_menu(language, state->shown_);
  if (!menu) return std::unexpected(menu.error());
  if (auto set = tray->set_menu(*menu); !set) return std::unexpected(set.error());
  {
    std::lock_guard status(state->status_lock_);
    // Later updates write to the new menu's entry, not to the replaced one.
    state->status_entry_ = (*menu)->status_entry();
  }
  if (auto set = tray->set_tooltip(tray_state_text(language, state->shown_)); !set) return std::unexpected(set.error());
  return {};
}

}  // namespace ormavel::ui
