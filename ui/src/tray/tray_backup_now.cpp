/*
 * Sends the tray's run-all request to the daemon and logs the result. TrayBackupRunner runs each
 * request on its own thread and keeps the thread listed until a later start() finds it done or the
 * destructor joins it.
 */
#include "tray/tray_backup_now.h"

#include <fmt/core.h>

namespace ormavel::ui {

void tray_backup_now(DaemonState* daemon, const std::function<void(std::string_view)>& log) {
  if (daemon == nullptr) {
    log("Tray backup failed: daemon state unavailable");
    return;
  }
  auto answer = daemon_request(*daemon, "POST", "/api/backup-sets/run-all");
  if (!answer) {
    log(fmt::format("Tray backup failed: {}", answer.error()));
    return;
  }
  if (auto ok = ensure_success(*answer); !ok) {
    log(fmt::format("Tray backup failed: {}", ok.error()));
    return;
  }
  log("Tray backup started successfully");
}

}  // namespace ormavel::ui

namespace ormavel::ui {

// Waits for every thread still listed, finished or not, because destroying a joinable std::thread
// ends the program.
TrayBackupRunner::~TrayBackupRunner() {
  std::lock_guard lock(mutex_);
  for (Task& task : tasks_) task.thread.join();
}

void TrayBackupRunner::start() {
  std::lock_guard lock(mutex_);
  // Finished clicks are joined here, so the list holds only the ones still running.
  std::erase_if(tasks_, [](Task& task) {
    if (!task.done->load()) return false;
    task.thread.join();
    return true;
  });
  // Shared by the list entry and the thread, so the flag stays valid whichever of the two lets go
  // of it first.
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    tasks_.push_back({done, std::thread([this, done] {
                        tray_backup_now(daemon_, log_);
                        done->store(true);
                      })});
  } catch (const std::system_error& e) {
    // When the thread cannot be created, the click is logged as failed and nothing is added to the
    // list.
    log_(fmt::format("Tray backup failed: {}", e.what()));
  }
}

}  // namespace ormavel::ui
