// This platform's start-at-login registration for the desktop program. Linux: the
// XDG autostart entry "ormavel-ui.desktop" in $XDG_CONFIG_HOME/autostart (else
// ~/.config/autostart), written atomically and private to the user; it counts as on
// when the entry exists and starts this program. Any thread; no state of its own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/ports.h"

namespace ormavel::ui {

class SystemStartAtLogin final : public StartAtLogin {
 public:
  // `program`: absolute path of the executable to start (empty: this process's own);
  // `config_home`: the per-user configuration folder (empty: from the environment).
  explicit SystemStartAtLogin(std::filesystem::path program = {},
                              std::optional<std::filesystem::path> config_home = std::nullopt);

  std::expected<bool, std::string> is_enabled() override;
  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;

  const std::filesystem::path& entry_path() const { return entry_; }

 private:
  std::filesystem::path program_;
  std::filesystem::path entry_;
};

// The Exec value that starts `program` without arguments: the path quoted by the
// desktop-entry rules (reserved characters escaped, "%" doubled, then string escapes).
std::string desktop_exec_value(std::string_view program);

}  // namespace ormavel::ui
