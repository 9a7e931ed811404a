/*
 * Runs the tray program's GTK application. The constructor connects start-up and activation;
 * start-up runs setup, which builds the updater, dispatcher, daemon, tray, status loop, update
 * loop and window in that order. run turns a set-up failure into exit status 1. Worker threads
 * reach the application through the atomic ports and the UpdateShell overrides, which move window
 * and exit work onto the main loop. Quit stops the loops and the daemon before leaving the loop;
 * the destructor joins the threads before the objects they use are destroyed.
 */
#include "shell/gtk/application.h"

#include <fmt/format.h>

#include "ormavel/core/clock.h"
#include "ormavel/ui/version.h"
#include "shell/app_identity.h"
#include "shell/ui_log.h"
#include "tray/tray_status_loop.h"

namespace ormavel::ui::gtk {
ShellApplication::ShellApplication(DaemonState& daemon, Raster window_icon, CloudProbeTarget probe_target,
                                   update::UpdateConfig update_config)
    : daemon_(daemon),
      window_icon_(std::move(window_icon)),
      probe_target_(std::move(probe_target)),
      backup_now_(&daemon, [](std::string_view line) { ui::write_ui_log(line); }),
      locale_(shell_config_dir, [this] { return tray_port_.load(); }, [this] { return tray_state_port_.load(); }),
      update_config_(std::move(update_config)) {
  // With default flags GApplication is single-instance on the session bus, so a second start
  // activates this instance.
  application_.reset(gtk_application_new(std::string(kAppIdentifier).c_str(), G_APPLICATION_DEFAULT_FLAGS));
  connect_signal<void(GApplication*)>(application_.get(), "startup", [this](GApplication* app) {
    // The error is kept for run to report once g_application_run returns; quitting from start-up
    // ends the loop at once.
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
  // The updater's threads end before the updater and its state go.
  update_loop_ = std::jthread();
  manual_check_ = std::jthread();
  updater_.reset();
  // The ports are cleared only after every thread that reads them has been joined.
  window_port_ = nullptr;
  tray_port_ = nullptr;
  tray_state_port_ = nullptr;
}

int ShellApplication::run() {
  // With no arguments GApplication parses no command line.
  int status = g_application_run(G_APPLICATION(application_.get()), 0, nullptr);
  if (!setup_error_.empty()) {
    ui::write_ui_log("FATAL: " + setup_error_);
    std::fprintf(stderr, "ormavel-ui: error while running the application: %s\n", setup_error_.c_str());
    return 1;
  }
  // A non-zero status from GApplication wins; otherwise the code passed to quit, 0 after the
  // tray's Quit.
  return status != 0 ? status : exit_code_;
}

std::expected<void, std::string> ShellApplication::setup() {
  ui::write_ui_log("Setup starting...");
  ui::write_ui_log(fmt::format("Current app version: {}", build::full_version));
  // Leaves update_config_ moved-from. The updater and then the dispatcher take references to the
  // objects built just before them.
  update_state_ = std::make_unique<update::UpdateState>(std::move(update_config_));
  updater_ = std::make_unique<update::Updater>(update::UpdaterPorts{
      *update_state_, daemon_, start_at_login_, notifier_, *this, core::system_clock()});
  dispatcher_ =
      std::make_unique<Dispatcher>(CommandContext{daemon_, locale_, start_at_login_, notifier_, *updater_});
  ui::write_ui_log("Creating daemon sidecar command...");
  // A missing companion path or a failed start is only logged; tray and window still come up
  // without the daemon.
  if (auto companion = companion_executable_path(); !companion) {
    ui::write_ui_log(fmt::format("Failed to create daemon sidecar command: {}", companion.error()));
  } else {
    ui::write_ui_log("Sidecar command created, spawning...");
    if (auto started = daemon_process_.start(*companion); !started) {
      ui::write_ui_log(fmt::format("Failed to spawn daemon: {}", started.error()));
    } else {
      ui::write_ui_log("Daemon started successfully");
    }
  }

  ui::write_ui_log("Setting up tray icon...");
  auto tray = GtkTray::create(
      std::string(kAppIdentifier), [this](std::string_view id) { on_tray_menu_event(id); },
      [this] { toggle_main_window(); });
  // From here on, a tray, menu or icon failure ends set-up and with it the program.
  if (!tray) return std::unexpected(tray.error());
  tray_ = std::move(*tray);
  auto menu = tray_->build_menu(current_shell_language(), TrayState::none_yet);
  if (!menu) return std::unexpected(menu.error());
  ui::write_ui_log("Tray menu created");
  if (window_icon_.rgba.empty()) {
    ui::write_ui_log("ERROR: No default window icon available!");
    return std::unexpected(std::string("No default window icon"));
  }
  ui::write_ui_log("Got default window icon");
  tray_state_ = std::make_unique<TrayUiState>(window_icon_, (*menu)->status_entry());
  ui::write_ui_log("Building tray icon...");
  if (auto shown = tray_->show(window_icon_, *menu); !shown) return std::unexpected(shown.error());
  // The ports are published only after the tray is shown, so the status loop and workers never
  // reach a tray that is not yet built.
  tray_port_ = tray_.get();
  tray_state_port_ = tray_state_.get();
  ui::write_ui_log("Tray icon built successfully");
  tray_loop_ = start_tray_status_loop(
      tray_loop_ports(core::system_clock(), &daemon_,
                      [this](TrayState state) {
                        // The ports are read at each state change rather than captured once.
                        return update_tray_status(tray_port_.load(), tray_state_port_.load(), state);
                      }),
      probe_target_);
  // Read once here and handed to the loop thread by value.
  const bool announced = update_state_->snapshot().available;
  update_loop_ = std::jthread(
      [updater = updater_.get(), announced](std::stop_token stop) { updater->update_check_loop(stop, announced); });

  // The window's destroy callback kills the daemon.
  window_ = std::make_unique<MainWindow>(application_.get(), *dispatcher_, window_icon_, [this] { stop_daemon(); });
  window_port_ = window_.get();
  // The tray keeps the program running while the window is hidden or gone.
  g_application_hold(G_APPLICATION(application_.get()));
  set_up_ = true;
  ui::write_ui_log("Setup complete!");
  return {};
}

void ShellApplication::on_activate() {
  // A function-local static, so only the first activate in the process is skipped: the one right
  // after start-up.
  static bool first = true;
  if (std::exchange(first, false)) return;  // the window opened with set-up
  ui::write_ui_log("Second instance launched – focusing existing window");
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

// Ids other than these four are ignored.
void ShellApplication::on_tray_menu_event(std::string_view id) {
  if (id == "open") {
    if (window_) window_->show_and_focus();
  } else if (id == "backup_now") {
    ui::write_ui_log("Backup now clicked");
    backup_now_.start();
  } else if (id == "check_updates") {
    ui::write_ui_log("Check for updates clicked");
    start_manual_update_check();
  } else if (id == "quit") {
    ui::write_ui_log("Quit clicked");
    quit(0);
  }
}

void ShellApplication::quit(int code) {
  // The loops are only asked to stop here; they are joined when the destructor replaces their
  // jthreads.
  exit_code_ = code;
  tray_loop_.request_stop();
  update_loop_.request_stop();
  stop_daemon();
  g_application_quit(G_APPLICATION(application_.get()));
}

void ShellApplication::start_manual_update_check() {
  // exchange returns the old flag: a click does nothing while a check runs or before set-up has
  // built the updater.
  if (!updater_ || manual_check_running_->exchange(true)) return;
  // Assigning joins the earlier check's thread, which has already cleared the flag; the thread
  // clears the shared flag when its check ends.
  manual_check_ = std::jthread([updater = updater_.get(), running = manual_check_running_] {
    updater->manual_update_check();
    running->store(false);
  });
}

std::expected<void, std::string> ShellApplication::emit_update_status(std::string_view status_json) {
  // No window yet: there is no web view to tell.
  if (MainWindow* window = window_port_.load()) window->emit("update-status", std::string(status_json));
  return {};
}

void ShellApplication::request_exit(int code) {
  // Called from worker threads; quit touches GTK and the jthreads, so it runs on the main loop.
  run_on_main([this, code] { quit(code); });
}

void ShellApplication::show_main_window() {
  run_on_main([this] {
    if (window_) window_->show_and_focus();
  });
}

void ShellApplication::write_ui_log(std::string_view line) { ui::write_ui_log(line); }

}  // namespace ormavel::ui::gtk
