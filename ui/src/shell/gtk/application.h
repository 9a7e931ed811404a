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
#include "update/update_state.h"
#include "update/updater.h"

namespace ormavel::ui::gtk {

// Also the updater's way to the window, the log and the program's exit; its
// calls come from worker threads and are carried out on the main loop.
class ShellApplication final : update::UpdateShell {
 public:
  // `window_icon`: the default window icon, base of every tray image;
  // `probe_target`: where the tray checks that the cloud can be reached;
  // `update_config`: the updater's inputs, its state is built by set-up.
  ShellApplication(DaemonState& daemon, Raster window_icon, CloudProbeTarget probe_target,
                   update::UpdateConfig update_config);
  ~ShellApplication() override;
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
  void quit(int code);
  void start_manual_update_check();

  std::expected<void, std::string> emit_update_status(std::string_view status_json) override;
  void request_exit(int code) override;
  void show_main_window() override;
  void write_ui_log(std::string_view line) override;

  DaemonState& daemon_;
  Raster window_icon_;
  SystemStartAtLogin start_at_login_;
  DesktopNotifier notifier_;
  CloudProbeTarget probe_target_;
  TrayBackupRunner backup_now_;
  ShellLocale locale_;
  update::UpdateConfig update_config_;  // moved into the state by set-up
  std::unique_ptr<update::UpdateState> update_state_;
  std::unique_ptr<update::Updater> updater_;
  std::unique_ptr<Dispatcher> dispatcher_;
  DaemonProcess daemon_process_;
  GObjectPtr<GtkApplication> application_;
  std::unique_ptr<GtkTray> tray_;
  std::unique_ptr<TrayUiState> tray_state_;
  std::unique_ptr<MainWindow> window_;
  // Read by command workers; set once set-up has built them.
  std::atomic<TrayPort*> tray_port_{nullptr};
  std::atomic<TrayUiState*> tray_state_port_{nullptr};
  std::atomic<MainWindow*> window_port_{nullptr};
  // Started by set-up once the tray exists; stopped at Quit and at the end.
  std::jthread tray_loop_;
  std::jthread update_loop_;
  // One tray-started check at a time; a click while one runs adds none.
  std::jthread manual_check_;
  std::shared_ptr<std::atomic<bool>> manual_check_running_ = std::make_shared<std::atomic<bool>>(false);
  int exit_code_ = 0;
  bool set_up_ = false;
  std::string setup_error_;
};

}  // namespace ormavel::ui::gtk
