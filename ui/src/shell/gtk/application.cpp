#include "shell/gtk/application.h"

#include <fmt/format.h>

#include "ormavel/core/clock.h"
#include "ormavel/ui/version.h"
#include "shell/app_identity.h"
#include "shell/ui_log.h"
#include "tray/tray_status_loop.h"

namespace ormavel::ui::gtk {
namespace {
std::string unavailable(std::string_view what) { return fmt::format("{} is not available", what); }
}  // namespace

std::expected<void, std::string> UnavailablePorts::notify(std::string_view, std::string_view) {
  return std::unexpected(unavailable("Notification"));
}
InvokeOutcome UnavailablePorts::status() { return std::unexpected(unavailable("Update")); }
InvokeOutcome UnavailablePorts::check_now() { return std::unexpected(unavailable("Update")); }
InvokeOutcome UnavailablePorts::install() { return std::unexpected(unavailable("Update")); }

ShellApplication::ShellApplication(DaemonState& daemon, Raster window_icon, CloudProbeTarget probe_target)
    : daemon_(daemon),
      window_icon_(std::move(window_icon)),
      probe_target_(std::move(probe_target)),
      backup_now_(&daemon, [](std::string_view line) { write_ui_log(line); }),
      locale_(shell_config_dir, [this] { return tray_port_.load(); }, [this] { return tray_state_port_.load(); }) {
  dispatcher_ = std::make_unique<Dispatcher>(
      CommandContext{daemon_, locale_, start_at_login_, notifier_, unavailable_});
  application_.reset(gtk_application_new(std::string(kAppIdentifier).c_str(), G_APPLICATION_DEFAULT_FLAGS));
  connect_signal<void(GApplication*)>(application_.get(), "startup", [this](GApplication* app) {
    if (auto done = setup(); !done) {
      setup_error_ = done.error();
      g_application_quit(app);
    }
  });
  connect_signal<void(GApplication*)>(application_.get(), "activate", [this](GApplication*) { on_activate(); });
}

ShellApplication::~ShellApplication() {
  // The loop may be showing a state; it ends before the tray goes.
  tray_loop_ = std::jthread();
  // Workers may still hand answers to the window; they stop before it goes.
  dispatcher_.reset();
  tray_port_ = nullptr;
  tray_state_port_ = nullptr;
}

int ShellApplication::run() {
  int status = g_application_run(G_APPLICATION(application_.get()), 0, nullptr);
  if (!setup_error_.empty()) {
    write_ui_log("FATAL: " + setup_error_);
    std::fprintf(stderr, "ormavel-ui: error while running the application: %s\n", setup_error_.c_str());
    return 1;
  }
  return status;
}

std::expected<void, std::string> ShellApplication::setup() {
  write_ui_log("Setup starting...");
  write_ui_log(fmt::format("Current app version: {}", build::full_version));
  write_ui_log("Creating daemon sidecar command...");
  if (auto companion = companion_executable_path(); !companion) {
    write_ui_log(fmt::format("Failed to create daemon sidecar command: {}", companion.error()));
  } else {
    write_ui_log("Sidecar command created, spawning...");
    if (auto started = daemon_process_.start(*companion); !started) {
      write_ui_log(fmt::format("Failed to spawn daemon: {}", started.error()));
    } else {
      write_ui_log("Daemon started successfully");
    }
  }

  write_ui_log("Setting up tray icon...");
  auto tray = GtkTray::create(
      std::string(kAppIdentifier), [this](std::string_view id) { on_tray_menu_event(id); },
      [this] { toggle_main_window(); });
  if (!tray) return std::unexpected(tray.error());
  tray_ = std::move(*tray);
  auto menu = tray_->build_menu(current_shell_language(), TrayState::none_yet);
  if (!menu) return std::unexpected(menu.error());
  write_ui_log("Tray menu created");
  if (window_icon_.rgba.empty()) {
    write_ui_log("ERROR: No default window icon available!");
    return std::unexpected(std::string("No default window icon"));
  }
  write_ui_log("Got default window icon");
  tray_state_ = std::make_unique<TrayUiState>(window_icon_, (*menu)->status_entry());
  write_ui_log("Building tray icon...");
  if (auto shown = tray_->show(window_icon_, *menu); !shown) return std::unexpected(shown.error());
  tray_port_ = tray_.get();
  tray_state_port_ = tray_state_.get();
  write_ui_log("Tray icon built successfully");
  tray_loop_ = start_tray_status_loop(
      tray_loop_ports(core::system_clock(), &daemon_,
                      [this](TrayState state) {
                        return update_tray_status(tray_port_.load(), tray_state_port_.load(), state);
                      }),
      probe_target_);

  window_ = std::make_unique<MainWindow>(application_.get(), *dispatcher_, window_icon_, [this] { stop_daemon(); });
  // The tray keeps the program running while the window is hidden or gone.
  g_application_hold(G_APPLICATION(application_.get()));
  set_up_ = true;
  write_ui_log("Setup complete!");
  return {};
}

void ShellApplication::on_activate() {
  static bool first = true;
  if (std::exchange(first, false)) return;  // the window opened with set-up
  write_ui_log("Second instance launched – focusing existing window");
  if (window_ && window_->window()) {
    gtk_window_deiconify(window_->window());
    gtk_widget_show(GTK_WIDGET(window_->window()));
    gtk_window_present(window_->window());
  }
}

void ShellApplication::toggle_main_window() {
  if (window_) window_->toggle();
}

void ShellApplication::stop_daemon() { daemon_process_.stop(); }

void ShellApplication::on_tray_menu_event(std::string_view id) {
  if (id == "open") {
    if (window_) window_->show_and_focus();
  } else if (id == "backup_now") {
    write_ui_log("Backup now clicked");
    backup_now_.start();
  } else if (id == "check_updates") {
    write_ui_log("Check for updates clicked");
  } else if (id == "quit") {
    write_ui_log("Quit clicked");
    tray_loop_.request_stop();
    stop_daemon();
    g_application_quit(G_APPLICATION(application_.get()));
  }
}

}  // namespace ormavel::ui::gtk
