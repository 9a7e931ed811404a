// The one state of the self-updater: its fixed inputs and, behind a
// reader-writer lock, the status the web view sees. The lock is held only to
// copy or change the status, never across a network, disk or daemon wait.
// Also: the web view's text of an `UpdateError`, the state file
// `update_state.json` that carries a newly seen release across restarts, and
// the shell seam through which the status event and the exit request leave.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "ormavel/core/http/client.h"
#include "ormavel/core/io_error.h"
#include "update/release_manifest.h"
#include "update/update_records.h"

namespace ormavel::ui::update {

// What the updater needs of the desktop shell. Called from worker threads; the
// shell marshals to its main loop.
struct UpdateShell {
  virtual ~UpdateShell() = default;
  // Sends the event "update-status" with this compact JSON payload to every web view.
  virtual std::expected<void, std::string> emit_update_status(std::string_view status_json) = 0;
  // Asks the application to exit with `code` (the shell's quit, which also stops the daemon).
  virtual void request_exit(int code) = 0;
  // Shows the window "main" and gives it the focus; failures are ignored.
  virtual void show_main_window() = 0;
  // One line of the desktop program's own log.
  virtual void write_ui_log(std::string_view line) = 0;
};

// The updater's diagnostics ("update: ..."), one line each; standard error by default.
using DiagnosticSink = std::function<void(std::string_view line)>;
void write_to_stderr(std::string_view line);

struct UpdateConfig {
  std::string release_base_url;
  std::string installed_version;
  std::filesystem::path state_file;
  ReleaseSettings release;
  core::http::ClientOptions manifest_client;  // 30 s, a few https redirects
  core::http::ClientOptions download_client;  // 600 s, a few https redirects
};
// The program's configuration: the release base from `server_api_url` (or
// "ORMAVEL_RELEASE_BASE_URL"), this build's version, key and hosts, the state
// file in the per-user folder. The error is the start-up box's text.
std::expected<UpdateConfig, std::string> program_update_config(std::string_view server_api_url);

// The defaults of the two client option sets above.
core::http::ClientOptions default_manifest_client_options();
core::http::ClientOptions default_download_client_options();

// "update_state.json" in the per-user application folder, or
// "The user data directory could not be determined".
std::expected<std::filesystem::path, std::string> update_state_path();

// Thread-safe.
class UpdateState {
 public:
  // Reads the state file: a persisted release newer than the installed version
  // gives `latest_version` and `first_seen_at`; anything else is ignored and the file left.
  explicit UpdateState(UpdateConfig config);
  UpdateState(const UpdateState&) = delete;
  UpdateState& operator=(const UpdateState&) = delete;

  const UpdateConfig& config() const { return config_; }
  const core::http::Client& manifest_client() const { return manifest_client_; }

  // A copy of the status under the read lock.
  UpdateStatus snapshot() const;
  // Runs `change` on the status under the write lock and answers the snapshot taken before
  // the lock is released. `change` must not wait on anything.
  UpdateStatus modify(const std::function<void(UpdateStatus&)>& change);

 private:
  const UpdateConfig config_;
  const core::http::Client manifest_client_;
  mutable std::shared_mutex mutex_;
  UpdateStatus status_;
};

inline UpdateStatus update_status_snapshot(const UpdateState& state) { return state.snapshot(); }

// ReleaseChanged and Connection as compact JSON {"code","message"}; Other as its text.
std::string update_error_to_ui(const UpdateError& error);

// Emits "update-status"; a failure goes to `diagnostics`.
void emit_update_status(UpdateShell& shell, const UpdateStatus& status, const DiagnosticSink& diagnostics);

// Creates the folder, then replaces the file atomically (never truncated in place).
std::expected<void, core::IoError> persist_update_state(const std::filesystem::path& path,
                                                        const PersistedState& state);
// Deletes the file; a missing one is fine, another failure goes to `diagnostics`.
void clear_persisted_state(const std::filesystem::path& path, const DiagnosticSink& diagnostics);

}  // namespace ormavel::ui::update
