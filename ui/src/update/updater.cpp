/*
 * Runs the release check and acts on its result. Each check compares the fetched manifest version
 * with the installed one and records the result in the shared status under its lock. It then
 * updates the state file and emits the status with the lock released. The background loop repeats
 * checks and starts the install once the grace period has passed. The manual check and the loop
 * announce releases as notices, which go to a bounded queue drained by one worker thread. That
 * worker reads the daemon's notification setting before showing each notice.
 */
#include "update/updater.h"

#include <array>

#include <fmt/core.h>

#include "commands/shell_language.h"
#include "update/version_order.h"

namespace ormavel::ui::update {
namespace {

// Slovak, Czech, English: the order of the shell language.
using Texts = std::array<std::string_view, 3>;
// Each table is indexed by language_index(). The bodies containing {} are filled in at run time by
// fill.
constexpr Texts kAvailableTitle = {"Ormavel – dostupná aktualizácia", "Ormavel – dostupná aktualizace",
                                   "Ormavel – update available"};
constexpr Texts kAvailableBody = {"Je dostupná nová verzia {}. Kliknite na „Aktualizovať teraz“.",
                                  "Je dostupná nová verze {}. Klikněte na „Aktualizovat nyní“.",
                                  "A new version {} is available. Click \"Update now\"."};
constexpr Texts kFailedTitle = {"Ormavel – kontrola aktualizácií zlyhala", "Ormavel – kontrola aktualizací selhala",
                                "Ormavel – update check failed"};
constexpr Texts kFailedBody = {"Aktualizácie sa nepodarilo skontrolovať: {}",
                               "Aktualizace se nepodařilo zkontrolovat: {}", "Couldn't check for updates: {}"};
constexpr Texts kNoUpdatesTitle = {"Ormavel – žiadne aktualizácie", "Ormavel – žádné aktualizace",
                                   "Ormavel – no updates"};
constexpr Texts kNoUpdatesBody = {"Používate najnovšiu verziu aplikácie Ormavel.",
                                  "Používáte nejnovější verzi aplikace Ormavel.",
                                  "You're running the latest version of Ormavel."};

// Any language other than Slovak or Czech falls back to English, index 2.
std::size_t language_index() {
  switch (current_shell_language()) {
    case ShellLanguage::slovak:
      return 0;
    case ShellLanguage::czech:
      return 1;
    default:
      return 2;
  }
}

// fmt::runtime is needed because the pattern is picked at run time. Each pattern passed here has
// exactly one {}.
std::string fill(std::string_view pattern, std::string_view value) {
  return fmt::format(fmt::runtime(pattern), value);
}

}  // namespace

// The worker starts from the initializer list, so every member it touches must be declared before
// notices_thread_, and they are.
Updater::Updater(UpdaterPorts ports)
    : ports_(std::move(ports)), notices_thread_([this](std::stop_token stop) { notice_worker(stop); }) {}

// Queued notices are drained before the stop request, so notices already queued are still shown.
// The jthread joins when it is destroyed.
Updater::~Updater() {
  wait_for_notices();
  notices_thread_.request_stop();
}

std::expected<UpdateStatus, UpdateError> Updater::check_for_update() {
  UpdateState& state = ports_.state;
  const UpdateConfig& config = state.config();
  auto release = fetch_release_manifest(config.release_base_url, state.manifest_client(), config.release, {});
  std::optional<std::strong_ordering> order;
  if (release) {
    order = compare_versions(release->version, config.installed_version);
    // An incomparable release version becomes an Other error, so it takes the same failure path as
    // a failed fetch.
    if (!order) {
      release = std::unexpected(UpdateError::other(fmt::format("Cannot compare release version {} with installed version {}",
                                                               release->version, config.installed_version)));
    }
  }
  // On failure the release is hidden and the auto-install is cancelled. first_seen_at and the
  // state file are left as they were, so a later successful check keeps the original grace period.
  if (!release) {
    const std::string text = update_error_to_ui(release.error());
    const UpdateStatus snapshot = state.modify([&](UpdateStatus& s) {
      s.available = false;
      s.latest_version.reset();
      s.auto_install_at.reset();
      s.error = text;
    });
    emit_update_status(ports_.shell, snapshot, ports_.diagnostics);
    return std::unexpected(std::move(release.error()));
  }

  // The wall clock is read once, outside the lock.
  const Timestamp now{ports_.clock.wall_now()};
  std::optional<PersistedState> persist;
  bool clear_file = false;
  const UpdateStatus snapshot = state.modify([&](UpdateStatus& s) {
    s.error.reset();
    s.manual_url.reset();
    if (*order == std::strong_ordering::greater) {
      // The first-seen time survives only while the same version stays the newest; a different
      // newer release restarts the grace period. For example, a release first seen at 09:00 on day
      // one gets auto_install_at 09:00 on day two (kGracePeriod is 24 h).
      const Timestamp first =
          s.latest_version == release->version && s.first_seen_at ? *s.first_seen_at : now;
      s.available = true;
      s.latest_version = release->version;
      s.first_seen_at = first;
      s.auto_install_at = Timestamp{first.time + kGracePeriod};
      persist = PersistedState{release->version, first};
    } else {
      // Only a status that was showing an update asks for the state file to be removed.
      clear_file = s.available;
      s.available = false;
      s.latest_version.reset();
      s.first_seen_at.reset();
      s.auto_install_at.reset();
    }
  });
  // The file follows the status outside the lock, so no reader waits on the disk.
  if (persist) {
    if (auto written = persist_update_state(config.state_file, *persist); !written) {
      ports_.diagnostics(fmt::format("update: failed to persist state: {}", written.error().message()));
    }
  }
  if (clear_file) clear_persisted_state(config.state_file, ports_.diagnostics);
  emit_update_status(ports_.shell, snapshot, ports_.diagnostics);
  return snapshot;
}

// announced tells whether the current release was already shown, so the loop does not repeat the
// notice. It follows available after each successful check, so a release that disappears and comes
// back is announced again. A failed check leaves it unchanged.
void Updater::update_check_loop(std::stop_token stop, bool announced) {
  // sleep_for returns false when a stop is requested, which ends the loop.
  if (!ports_.clock.sleep_for(kFirstCheckDelay, stop)) return;
  for (;;) {
    const auto result = check_for_update();
    if (!result) {
      ports_.diagnostics(fmt::format("update: check failed: {}", result.error().message()));
    } else {
      if (result->available && !announced) notify_update_available(*result);
      announced = result->available;
      // The clock is read again after the check. installing skips a run that is already in
      // progress. The loop returns whether the install succeeds or fails.
      if (result->available && !result->installing && result->auto_install_at &&
          ports_.clock.wall_now() >= result->auto_install_at->time) {
        ports_.shell.write_ui_log("Update grace period elapsed – auto-installing");
        if (auto installed = run_update_install(); !installed) {
          ports_.diagnostics(fmt::format("update: auto-install failed: {}", installed.error()));
        }
        return;
      }
    }
    if (!ports_.clock.sleep_for(kCheckPause, stop)) return;
  }
}

void Updater::manual_update_check() {
  // The language is chosen once, before the check, for whichever notice follows.
  const std::size_t language = language_index();
  const auto result = check_for_update();
  if (!result) {
    show_update_notice(std::string(kFailedTitle[language]), fill(kFailedBody[language], result.error().message()));
    return;
  }
  if (result->available) {
    ports_.shell.show_main_window();
    notify_update_available(*result);
    return;
  }
  show_update_notice(std::string(kNoUpdatesTitle[language]), std::string(kNoUpdatesBody[language]));
}

void Updater::notify_update_available(const UpdateStatus& status) {
  // An available status without a version is reported as a diagnostic rather than shown with an
  // empty {}.
  if (!status.latest_version) {
    ports_.diagnostics("update: available update has no version to announce");
    return;
  }
  const std::size_t language = language_index();
  show_update_notice(std::string(kAvailableTitle[language]), fill(kAvailableBody[language], *status.latest_version));
}

// Notices are shown by one worker, so a sender never waits on the daemon or the desktop.
void Updater::show_update_notice(std::string title, std::string body) {
  constexpr std::size_t kQueuedNotices = 16;
  std::lock_guard lock(notices_mutex_);
  // At most 16 notices can wait. Further ones are dropped with a diagnostic instead of blocking
  // the sender.
  if (notices_.size() >= kQueuedNotices) {
    ports_.diagnostics("update: notification failed: too many notices waiting");
    return;
  }
  notices_.emplace_back(std::move(title), std::move(body));
  // notify_all is needed because both the worker and wait_for_notices wait on this variable.
  notices_changed_.notify_all();
}

// Takes one notice under the lock, then shows it with the lock released, since reading the
// daemon's settings and notifying can be slow. notice_running_ covers the time between popping a
// notice and finishing it, so wait_for_notices cannot return early.
void Updater::notice_worker(std::stop_token stop) {
  for (;;) {
    std::pair<std::string, std::string> notice;
    {
      std::unique_lock lock(notices_mutex_);
      // This wait returns false only when a stop is requested while the queue is empty. A queued
      // notice is still taken even after a stop request.
      if (!notices_changed_.wait(lock, stop, [&] { return !notices_.empty(); })) return;
      notice = std::move(notices_.front());
      notices_.pop_front();
      notice_running_ = true;
    }
    const auto settings = fetch_settings(ports_.daemon, ports_.start_at_login);
    // The notice is dropped when the settings cannot be read or notifications are turned off.
    if (!settings) {
      ports_.diagnostics(fmt::format("update: could not read notification setting: {}", settings.error()));
    } else if (settings->notifications_enabled) {
      if (auto shown = ports_.notifier.notify(notice.first, notice.second); !shown) {
        ports_.diagnostics(fmt::format("update: notification failed: {}", shown.error()));
      }
    }
    std::lock_guard lock(notices_mutex_);
    notice_running_ = false;
    notices_changed_.notify_all();
  }
}

void Updater::wait_for_notices() {
  std::unique_lock lock(notices_mutex_);
  // Returns only when the queue is empty and no notice is being shown.
  notices_changed_.wait(lock, [&] { return notices_.empty() && !notice_running_; });
}

InvokeOutcome Updater::status() { return encode_update_status(ports_.state.snapshot()); }

InvokeOutcome Updater::check_now() {
  auto result = check_for_update();
  // Errors go through update_error_to_ui, so the web view gets the same text the status carries.
  if (!result) return std::unexpected(update_error_to_ui(result.error()));
  return encode_update_status(*result);
}

InvokeOutcome Updater::install() {
  auto result = run_update_install();
  if (!result) return std::unexpected(std::move(result.error()));
  // Success is answered with the JSON literal null.
  return std::string("null");
}

}  // namespace ormavel::ui::update
