// The updater's operations over its state and the program's other seams: the
// check and its schedule, the manual check with its notices, the install with
// the daemon hand-over, and the three web commands (`UpdatePort`).
//
// Every method may run on any thread and at the same time as the others; the
// status lock inside `UpdateState` is the only shared lock, and an install is
// claimed under it so two never run at once.
#pragma once

#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "commands/daemon_state.h"
#include "commands/ports.h"
#include "ormavel/core/clock.h"
#include "update/update_state.h"

namespace ormavel::ui::update {

inline constexpr std::chrono::seconds kFirstCheckDelay{5};
inline constexpr std::chrono::seconds kCheckPause{7'200};
inline constexpr std::chrono::seconds kGracePeriod{86'400};
inline constexpr std::chrono::seconds kPrepareTimeLimit{90};
inline constexpr std::string_view kPostponedPrefix =
    "Update postponed: wait for pairing or backup to finish, then retry. ";

// "ormavel-update-" + 32 random lowercase hex digits in the user's temporary
// folder (".exe" on Windows); the file is not created. Empty when the folder
// cannot be determined (the creation then fails).
std::filesystem::path installer_temp_path();

struct UpdaterPorts {
  UpdateState& state;
  DaemonState& daemon;
  StartAtLogin& start_at_login;  // fetch_settings reads the login start beside the settings
  Notifier& notifier;
  UpdateShell& shell;
  core::Clock& clock;
  DiagnosticSink diagnostics = write_to_stderr;
  // Where the next installer goes; a test seam.
  std::function<std::filesystem::path()> installer_path = installer_temp_path;
};

class Updater final : public UpdatePort {
 public:
  explicit Updater(UpdaterPorts ports);
  ~Updater() override;  // lets queued notices finish
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // One release check: records the outcome in the status, keeps the state
  // file in step and emits "update-status".
  std::expected<UpdateStatus, UpdateError> check_for_update();

  // The background loop: first check after 5 s, then 2 h after each check
  // ends; announces a newly available release once; installs by itself at the
  // first check at or after `auto_install_at`, which ends the loop. Returns
  // when `stop` is requested.
  void update_check_loop(std::stop_token stop, bool announced);

  // The tray's check: one check and its notice (failed, available, up to date).
  void manual_update_check();

  // Re-confirms the approved release, downloads and checks the installer, hands
  // the daemon over, starts the installer and asks the shell to exit with 0.
  // The error is the text the web view gets.
  std::expected<void, std::string> run_update_install();

  InvokeOutcome status() override;
  InvokeOutcome check_now() override;
  InvokeOutcome install() override;

  // Blocks until every notice handed to the notice worker has been shown or dropped.
  void wait_for_notices();

 private:
  void notify_update_available(const UpdateStatus& status);
  void show_update_notice(std::string title, std::string body);
  void notice_worker(std::stop_token stop);
  std::string fail_install(const std::string& error_text, const std::string& recorded);

  UpdaterPorts ports_;
  std::mutex notices_mutex_;
  std::condition_variable_any notices_changed_;
  std::deque<std::pair<std::string, std::string>> notices_;
  bool notice_running_ = false;
  std::jthread notices_thread_;
};

// Streams the file through SHA-256 under the signed size.
std::expected<void, std::string> verify_installer(const PlatformRelease& release, const std::filesystem::path& path);
// Starts the file with "/S" "/R" and does not wait for it.
std::expected<void, std::string> launch_installer(const std::filesystem::path& path);
// POST /api/update/resume; answers `failure` alone when the daemon confirmed,
// else "{failure}. The background service could not be resumed: {its error}".
std::string resume_daemon_after_update(const std::string& failure, DaemonState& daemon);

}  // namespace ormavel::ui::update
