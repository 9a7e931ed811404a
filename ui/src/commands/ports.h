// The seams between the command layer and the desktop shell. The shell implements
// them over GTK, the tests with fakes; every method may be called from any worker
// thread, so implementations marshal to their own thread as they need.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace ormavel::ui {

// ok: the compact JSON text of the reply; error: the rejection text, exactly.
using InvokeOutcome = std::expected<std::string, std::string>;

struct ShellPort {
  virtual ~ShellPort() = default;
  // Switches and remembers the language of the shell's own texts ("sk", "cs", "en").
  virtual std::expected<void, std::string> apply_shell_locale(std::string_view locale) = 0;
};

struct Notifier {
  virtual ~Notifier() = default;
  virtual std::expected<void, std::string> notify(std::string_view title, std::string_view body) = 0;
};

// The per-user registration that starts the desktop program at login.
struct StartAtLogin {
  virtual ~StartAtLogin() = default;
  virtual std::expected<bool, std::string> is_enabled() = 0;
  virtual std::expected<void, std::string> enable() = 0;
  virtual std::expected<void, std::string> disable() = 0;
};

// get_update_status / check_for_update_now / install_update; the updater implements it.
struct UpdatePort {
  virtual ~UpdatePort() = default;
  virtual InvokeOutcome status() = 0;
  virtual InvokeOutcome check_now() = 0;
  virtual InvokeOutcome install() = 0;
};

}  // namespace ormavel::ui
