// The GtkApplication of ormavel-ui: single instance through the session bus,
// the set-up hook (companion daemon, tray menu and icon, window), the window,
// second-start, tray and menu handlers. Everything here runs on the main loop.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <memory>
#include <thread>

#include "commands/daemon_state.h"
#include "commands/dispatcher.h"
#include "commands/start_at_login.h"
#include "notices/desktop_notifier.h"
#include "shell/daemon_process.h"
#include "shell/gtk/main_window.h"
#include "shell/gtk/tray.h"
#include "shell/shell_locale.h"
#include "shell/tray_ui_state.h"
#include "tray/cloud_probe.h"
#include "tray/tray_backup_now.h"

namespace ormavel::ui::gtk {

// The shell's ports that later parts fill in; until then each call fails plainly.
struct UnavailablePorts final : Notifier, UpdatePort {
  std::expected<void, std::string> notify(std::string_view title, std::string_view body) override;
  InvokeOutcome status() override;
  InvokeOutcome check_now() override;
  InvokeOutcome install() override;
};

class ShellApplication {
 public:
  // `window_icon`: the default window icon, base of every tray image;
  // `probe_target`: where the tray checks that the cloud can be reached.
  ShellApplication(DaemonState& daemon, Raster window_icon, CloudProbeTarget probe_target);
  ~ShellApplication();
  ShellApplication(const ShellApplication&) = delete;
  ShellApplication& operator=(const ShellApplication&) = delete;

  // Runs the application to its end; the exit status (0 after Quit).
  int run();

 private:
  std::expected<void, std::string> setup();
  void on_activate();
  void on_tray_menu_event(std::string_view id);
  void toggle_main_window();
  void stop_daemon();

  DaemonState& daemon_;
  Raster window_icon_;
  UnavailablePorts unavailable_;
  SystemStartAtLogin start_at_login_;
  DesktopNotifier notifier_;
  CloudProbeTarget probe_target_;
  TrayBackupRunner backup_now_;
  ShellLocale locale_;
  std::unique_ptr<Dispatcher> dispatcher_;
  DaemonProcess daemon_process_;
  GObjectPtr<GtkApplication> application_;
  std::unique_ptr<GtkTray> tray_;
  std::unique_ptr<TrayUiState> tray_state_;
  std::unique_ptr<MainWindow> window_;
  // Read by command workers; set once set-up has built them.
  std::atomic<TrayPort*> tray_port_{nullptr};
  std::atomic<TrayUiState*> tray_state_port_{nullptr};
  // Started by set-up once the tray exists; stopped at Quit and at the end.
  std::jthread tray_loop_;
  bool set_up_ = false;
  std::string setup_error_;
};

}  // namespace ormavel::ui::gtk
