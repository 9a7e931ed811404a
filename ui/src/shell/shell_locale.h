// The shell language: chosen at start from the file `shell-locale` in the
// application directory or else from the session's locale variables, and
// changed at run time by the `set_shell_locale` command.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/ports.h"
#include "commands/shell_language.h"
#include "shell/tray_ui_state.h"

namespace ormavel::ui {

inline constexpr std::string_view kShellLocaleFileName = "shell-locale";

// Reads a locale variable the way `getenv` does; none when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The session's display language: the first of LANGUAGE (its first entry),
// LC_ALL, LC_MESSAGES and LANG that is set and not empty decides; Slovak when
// it names "sk", Czech when it names "cs", else English.
ShellLanguage system_ui_language(const EnvLookup& env);

// "sk", "cs" or "en", exactly.
std::optional<ShellLanguage> parse_language_code(std::string_view code);

// The language at start: from `config_dir`'s `shell-locale`, else `system`.
// Problems with the folder or the file go to `log` and fall back to `system`;
// a missing file is the normal first start and logs nothing.
ShellLanguage choose_ui_language(const std::expected<std::filesystem::path, std::string>& config_dir,
                                 ShellLanguage system, const std::function<void(std::string)>& log);

// The start-up choice with the real folder, environment and UI log; also sets
// the process-wide language.
ShellLanguage detect_ui_language();

// `set_shell_locale`'s body: validates, writes the file, switches the
// process-wide language and rebuilds the tray. The tray and its state are
// looked up on each call (they appear only once the shell has set up).
class ShellLocale final : public ShellPort {
 public:
  using DirFn = std::function<std::expected<std::filesystem::path, std::string>()>;
  ShellLocale(DirFn config_dir, std::function<TrayPort*()> tray, std::function<TrayUiState*()> tray_state)
      : config_dir_(std::move(config_dir)), tray_(std::move(tray)), tray_state_(std::move(tray_state)) {}

  std::expected<void, std::string> apply_shell_locale(std::string_view locale) override;

 private:
  DirFn config_dir_;
  std::function<TrayPort*()> tray_;
  std::function<TrayUiState*()> tray_state_;
};

// The application directory as text errors (for `ShellLocale`).
std::expected<std::filesystem::path, std::string> shell_config_dir();

}  // namespace ormavel::ui
