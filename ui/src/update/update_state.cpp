/*
 * Builds the updater's configuration and its lock-guarded status. It also holds helpers shared by
 * the check and install paths: the web view's text for an UpdateError, emitting the status event,
 * and writing or removing the state file. UpdateState seeds its status from the state file when
 * constructed. After that, snapshot and modify are the only ways the status is read or changed,
 * each under the reader-writer lock.
 */
#include "update/update_state.h"

#include <cerrno>
#include <cstdio>
#include <mutex>

#include <fmt/core.h>

#include "ormavel/core/json/writer.h"
#include "ormavel/platform/files.h"
#include "ormavel/platform/known_folders.h"
#include "ormavel/ui/version.h"
#include "update/version_order.h"

namespace ormavel::ui::update {
namespace {

// The manifest is small and gets 30 s, while the installer download gets 10 minutes. Both allow
// five redirects.
constexpr std::chrono::milliseconds kManifestTimeout{30'000};
constexpr std::chrono::milliseconds kDownloadTimeout{600'000};
constexpr int kRedirects = 5;

// Built with the JSON writer so that both strings are escaped, giving an object with the keys
// "code" and "message".
std::string code_and_message(std::string_view code, std::string_view message) {
  core::json::Writer writer;
  writer.begin_object();
  writer.key("code");
  writer.string(code);
  writer.key("message");
  writer.string(message);
  writer.end_object();
  return writer.take();
}

// The status starts with only the installed version. A missing or undecodable file, or a persisted
// version that is not strictly newer (equal, older or not comparable), leaves the release fields
// empty. For example, persisted 1.0.3 with 1.0.2+147 installed restores 1.0.3 and its first-seen
// time, so the grace period keeps counting from that time. available stays false here.
UpdateStatus initial_status(const UpdateConfig& config) {
  UpdateStatus status;
  status.current_version = config.installed_version;
  const auto text = platform::read_file(config.state_file);
  if (!text) return status;
  const auto persisted = decode_persisted_state(*text);
  if (!persisted) return status;
  if (compare_versions(persisted->latest_version, config.installed_version) != std::strong_ordering::greater) {
    return status;
  }
  status.latest_version = persisted->latest_version;
  status.first_seen_at = persisted->first_seen_at;
  return status;
}

}  // namespace

void write_to_stderr(std::string_view line) { fmt::print(stderr, "{}\n", line); }

core::http::ClientOptions default_manifest_client_options() {
  core::http::ClientOptions options;
  options.timeout = kManifestTimeout;
  options.max_redirects = kRedirects;
  return options;
}

core::http::ClientOptions default_download_client_options() {
  core::http::ClientOptions options;
  options.timeout = kDownloadTimeout;
  options.max_redirects = kRedirects;
  return options;
}

std::expected<std::filesystem::path, std::string> update_state_path() {
  const auto roaming = platform::roaming_app_data_dir();
  if (!roaming) return std::unexpected(std::string("The user data directory could not be determined"));
  // The file is placed in an "Ormavel" folder under the roaming application-data directory.
  return *roaming / "Ormavel" / "update_state.json";
}

// The release base is resolved before the state path, so its error is the one returned when both
// fail. Both clients get the same test CA file.
std::expected<UpdateConfig, std::string> program_update_config(std::string_view server_api_url) {
  UpdateConfig config;
  config.release = build_release_settings();
  auto base = release_base_url(server_api_url, config.release);
  if (!base) return std::unexpected(std::move(base.error()));
  auto path = update_state_path();
  if (!path) return std::unexpected(std::move(path.error()));
  config.release_base_url = std::move(*base);
  config.installed_version = std::string(build::full_version);
  config.state_file = std::move(*path);
  config.manifest_client = default_manifest_client_options();
  config.download_client = default_download_client_options();
  config.manifest_client.ca_file_for_tests = build_release_test_ca_file();
  config.download_client.ca_file_for_tests = build_release_test_ca_file();
  return config;
}

// manifest_client_ is built from config_, not from the moved-from parameter. This depends on
// config_ being declared before manifest_client_.
UpdateState::UpdateState(UpdateConfig config)
    : config_(std::move(config)), manifest_client_(config_.manifest_client), status_(initial_status(config_)) {}

UpdateStatus UpdateState::snapshot() const {
  std::shared_lock lock(mutex_);
  return status_;
}

// The status is copied right after change runs, while the lock is still held, so the caller can
// emit exactly what it wrote even if another thread changes the status next.
UpdateStatus UpdateState::modify(const std::function<void(UpdateStatus&)>& change) {
  std::unique_lock lock(mutex_);
  change(status_);
  return status_;
}

// Other errors pass their text through unchanged, not wrapped in JSON.
std::string update_error_to_ui(const UpdateError& error) {
  switch (error.kind) {
    case UpdateError::Kind::ReleaseChanged:
      return code_and_message("update_release_changed", kReleaseChangedText);
    case UpdateError::Kind::Connection:
      return code_and_message("connection_failed", error.text);
    case UpdateError::Kind::Other:
      break;
  }
  return error.text;
}

void emit_update_status(UpdateShell& shell, const UpdateStatus& status, const DiagnosticSink& diagnostics) {
  if (auto sent = shell.emit_update_status(encode_update_status(status)); !sent) {
    diagnostics(fmt::format("update: failed to emit status: {}", sent.error()));
  }
}

std::expected<void, core::IoError> persist_update_state(const std::filesystem::path& path,
                                                        const PersistedState& state) {
  // The parent folder is created first; if that fails, its error is returned and the file is not
  // written.
  if (auto made = platform::create_private_dirs(path.parent_path()); !made) return made;
  return platform::write_file_atomically(path, encode_persisted_state(state));
}

void clear_persisted_state(const std::filesystem::path& path, const DiagnosticSink& diagnostics) {
  const auto removed = platform::remove_file(path);
  // A missing file (ENOENT) or a non-directory in the path (ENOTDIR) counts as already cleared.
  // Other failures are only reported, not returned.
  if (removed || removed.error().os_error == ENOENT || removed.error().os_error == ENOTDIR) return;
  diagnostics(fmt::format("update: failed to clear persisted state: {}", removed.error().message()));
}

}  // namespace ormavel::ui::update
