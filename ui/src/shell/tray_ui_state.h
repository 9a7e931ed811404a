// What the tray shows between updates, and the two operations that change it:
// a new tray state (from the status loop) and a new shell language (from the
// `set_shell_locale` command). Both run on worker threads; the tray itself is
// reached through `TrayPort`, whose implementation hands each call to the main loop.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "commands/shell_language.h"
#include "ormavel/core/locks/lock_rank.h"
#include "shell/texts.h"
#include "shell/tray_icon.h"

namespace ormavel::ui {

// The menu's first, disabled entry, which repeats the tooltip.
class TrayStatusEntry {
 public:
  virtual ~TrayStatusEntry() = default;
  virtual std::expected<void, std::string> set_text(std::string_view text) = 0;
};

// A built tray menu, not yet shown.
class TrayMenu {
 public:
  virtual ~TrayMenu() = default;
  virtual std::shared_ptr<TrayStatusEntry> status_entry() = 0;
};

// The tray icon "main". Every call may fail with the shell's own text.
class TrayPort {
 public:
  virtual ~TrayPort() = default;
  // The seven entries in order, the first reading `tray_state_text(language, state)`.
  virtual std::expected<std::shared_ptr<TrayMenu>, std::string> build_menu(ShellLanguage language, TrayState state) = 0;
  virtual std::expected<void, std::string> set_menu(std::shared_ptr<TrayMenu> menu) = 0;
  virtual std::expected<void, std::string> set_image(const Raster& image) = 0;
  virtual std::expected<void, std::string> set_tooltip(std::string_view text) = 0;
};

// Lock order: `shown_lock` before `status_lock`, never the other way round.
inline constexpr core::lock_rank::Rank kTrayShownRank = 1;
inline constexpr core::lock_rank::Rank kTrayStatusRank = 2;

class TrayUiState {
 public:
  TrayUiState(Raster base_icon, std::shared_ptr<TrayStatusEntry> status_entry)
      : base_icon_(std::move(base_icon)), status_entry_(std::move(status_entry)) {}
  TrayUiState(const TrayUiState&) = delete;
  TrayUiState& operator=(const TrayUiState&) = delete;

  const Raster& base_icon() const { return base_icon_; }
  TrayState shown_state();

 private:
  friend std::expected<bool, std::string> update_tray_status(TrayPort*, TrayUiState*, TrayState);
  friend std::expected<void, std::string> rebuild_tray_for_language(TrayPort*, TrayUiState*, ShellLanguage);

  const Raster base_icon_;
  core::RankedMutex shown_lock_{kTrayShownRank};
  TrayState shown_ = TrayState::none_yet;
  core::RankedMutex status_lock_{kTrayStatusRank};
  std::shared_ptr<TrayStatusEntry> status_entry_;
};

// Shows `state` (image, tooltip, status entry) unless it is shown already:
// true when something changed, false when it was shown, else the first
// failure's text; the shown state changes only when every step worked, so a
// failed update is tried in full again next time. A null `tray` or `state`
// (not created yet) fails with "Tray icon is not available" / "Tray state is not available".
std::expected<bool, std::string> update_tray_status(TrayPort* tray, TrayUiState* state, TrayState new_state);

// Rebuilds the menu and the tooltip for `language` and the shown state.
std::expected<void, std::string> rebuild_tray_for_language(TrayPort* tray, TrayUiState* state, ShellLanguage language);

}  // namespace ormavel::ui
