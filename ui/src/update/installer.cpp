/*
 * Installs an approved update. run_update_install claims the install in the shared update state,
 * fetches and checks the signed manifest, and downloads the installer into a new file. It checks
 * the file's size and hash, asks the daemon to prepare, checks the file again, starts it and asks
 * the shell to exit. Every failure clears the installing flag through fail_install and removes any
 * file it made. Failures from the prepare request on also ask the daemon to resume.
 */
#include <fmt/core.h>

#include "ormavel/core/encoding.h"
#include "ormavel/core/random.h"
#include "update/installer_file.h"
#include "update/updater.h"
#include "update/version_order.h"

namespace ormavel::ui::update {

// The name carries 16 random bytes as hex; an empty path comes back when the temp directory cannot
// be found.
std::filesystem::path installer_temp_path() {
  std::array<std::uint8_t, 16> random{};
  core::random_bytes(random);
  std::string name = "ormavel-update-" + core::to_hex(random);
#ifdef _WIN32
  name += ".exe";
#endif
  std::error_code error;
  const auto folder = std::filesystem::temp_directory_path(error);
  if (error) return {};
  return folder / name;
}

std::string resume_daemon_after_update(const std::string& failure, DaemonState& daemon) {
  const auto answer = daemon_request(daemon, "POST", "/api/update/resume");
  std::optional<std::string> error;
  if (!answer) {
    error = answer.error();
  } else if (auto ok = ensure_success(*answer); !ok) {
    error = ok.error();
  }
  // A successful resume leaves the failure text unchanged.
  if (!error) return failure;
  return fmt::format("{}. The background service could not be resumed: {}", failure, *error);
}

// error_text is what the caller returns and recorded is what the status keeps. The two differ only
// for a postponed install, whose recorded text starts with kPostponedPrefix.
std::string Updater::fail_install(const std::string& error_text, const std::string& recorded) {
  const UpdateStatus snapshot = ports_.state.modify([&](UpdateStatus& s) {
    s.installing = false;
    s.error = recorded;
  });
  emit_update_status(ports_.shell, snapshot, ports_.diagnostics);
  return error_text;
}

std::expected<void, std::string> Updater::run_update_install() {
  UpdateState& state = ports_.state;
  const UpdateConfig& config = state.config();
  std::optional<std::string> refusal;
  // The refusal is decided in the same modify call that sets installing, and a refused call leaves
  // the status unchanged.
  const UpdateStatus claimed = state.modify([&](UpdateStatus& s) {
    if (s.installing) {
      refusal = "Update is already being installed";
    } else if (!s.available) {
      refusal = "No update available";
    } else {
      s.installing = true;
      s.error.reset();
      s.manual_url.reset();
    }
  });
  if (refusal) return std::unexpected(std::move(*refusal));
  emit_update_status(ports_.shell, claimed, ports_.diagnostics);

  const auto before_handover = [&](const UpdateError& error) {
    const std::string text = update_error_to_ui(error);
    return std::unexpected(fail_install(text, text));
  };

  const auto approved = state.snapshot().latest_version;
  // The approved version goes to the fetch, so a manifest that now names another version fails as
  // a changed release.
  if (!approved) return before_handover(UpdateError::other("No authenticated update selected"));
  const auto release = fetch_release_manifest(config.release_base_url, state.manifest_client(), config.release, approved);
  if (!release) return before_handover(release.error());
  // An equal version is refused too; only a strictly newer release goes on.
  if (compare_versions(release->version, config.installed_version) != std::strong_ordering::greater) {
    return before_handover(UpdateError::other("Update must be newer than the installed version"));
  }

  const core::http::Client download(config.download_client);
  const std::filesystem::path path = ports_.installer_path();
  platform::File file;
  bool created = false;
  std::optional<UpdateError> failure;
  std::uint64_t written = 0;
  // The file is made on the first body piece, so a request that fails before any body arrives
  // leaves nothing on disk.
  const auto create = [&] {
    auto made = create_installer_file(path);
    if (!made) {
      failure = UpdateError::other(fmt::format("Create installer failed: {}", made.error().message()));
      return false;
    }
    file = std::move(*made);
    created = true;
    return true;
  };
  core::http::Request request;
  request.url = release->url;
  // Each piece goes to the file as it arrives; the first piece past the signed size is refused unwritten.
  request.body_sink = [&](std::string_view piece) {
    if (!created && !create()) return false;
    // With a signed size of 100 and 90 bytes written, room is 10, so a 20-byte piece is refused
    // and none of it is written.
    const std::uint64_t room = written < release->size ? release->size - written : 0;
    if (piece.size() > room) {
      failure = UpdateError::other("Installer download exceeds authenticated size");
      return false;
    }
    if (auto ok = file.write_all(piece); !ok) {
      failure = UpdateError::other(fmt::format("Write installer failed: {}", ok.error().message()));
      return false;
    }
    written += piece.size();
    return true;
  };
  const auto answer = download.send(request);
  // A failure already set by the body sink explains why send stopped, so the send error is not
  // classified over it.
  if (!failure) {
    if (!answer) {
      const auto& error = answer.error();
      // A 2xx status on an error means the status arrived but the body read failed, a connection
      // failure. Another status is the server's own answer. Zero means no response at all.
      if (error.status >= 200 && error.status <= 299) {
        failure = UpdateError::connection(fmt::format("Installer download read failed: {}", error.text));
      } else if (error.status != 0) {
        failure = UpdateError::other(
            fmt::format("Installer download returned HTTP {}", core::http::status_with_reason(error.status)));
      } else {
        failure = UpdateError::connection(fmt::format("Installer download failed: {}", error.text));
      }
    } else if (!answer->is_success()) {
      failure = UpdateError::other(
          fmt::format("Installer download returned HTTP {}", core::http::status_with_reason(answer->status)));
    } else if (!created) {
      create();  // an empty body still makes a file, which the check then refuses
    }
  }
  if (!failure && created) {
    if (auto synced = file.sync(); !synced) {
      failure = UpdateError::other(fmt::format("Sync installer failed: {}", synced.error().message()));
    }
  }
  // Closed before the check, which reopens the file by path to read it.
  if (created) (void)file.close();
  if (!failure) {
    if (auto checked = verify_installer(*release, path); !checked) failure = UpdateError::other(checked.error());
  }
  if (failure) {
    if (created) (void)platform::remove_file(path);
    return before_handover(*failure);
  }

  std::optional<std::string> prepare_error;
  const auto prepared = daemon_request(ports_.daemon, "POST", "/api/update/prepare",
                                       std::chrono::duration_cast<std::chrono::milliseconds>(kPrepareTimeLimit));
  if (!prepared) {
    prepare_error = prepared.error();
  } else if (auto ok = ensure_success(*prepared); !ok) {
    prepare_error = ok.error();
  }
  if (prepare_error) {
    // The checked file is never used again: a later install downloads afresh.
    (void)platform::remove_file(path);
    const std::string text = resume_daemon_after_update(*prepare_error, ports_.daemon);
    // The caller gets the plain text, while the status records it after kPostponedPrefix.
    return std::unexpected(fail_install(text, std::string(kPostponedPrefix) + text));
  }
  // The file is checked once more after the prepare request, right before the launch.
  auto started = verify_installer(*release, path);
  if (started) started = launch_installer(path);
  if (!started) {
    const std::string text = resume_daemon_after_update(started.error(), ports_.daemon);
    (void)platform::remove_file(path);
    return std::unexpected(fail_install(text, text));
  }
  // Exit is requested only once the installer has started.
  ports_.shell.request_exit(0);
  return {};
}

}  // namespace ormavel::ui::update
