// "Back up now" from the tray menu: asks the daemon to run every plan that can
// run now and writes the outcome to the UI log. Any thread; one call per click.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "commands/daemon_state.h"

namespace ormavel::ui {

// POST /api/backup-sets/run-all under the client's own time limit; logs
// "Tray backup started successfully" or "Tray backup failed: {}". A null
// `daemon` logs "Tray backup failed: daemon state unavailable".
void tray_backup_now(DaemonState* daemon, const std::function<void(std::string_view)>& log);

}  // namespace ormavel::ui

namespace ormavel::ui {

// Runs each "Back up now" click on a thread of its own so the menu handler
// returns at once; a click never waits for an earlier one. Destruction waits
// for the requests still running (each ends within the client's time limit).
// Thread-safe.
class TrayBackupRunner {
 public:
  TrayBackupRunner(DaemonState* daemon, std::function<void(std::string_view)> log)
      : daemon_(daemon), log_(std::move(log)) {}
  TrayBackupRunner(const TrayBackupRunner&) = delete;
  TrayBackupRunner& operator=(const TrayBackupRunner&) = delete;
  ~TrayBackupRunner();

  void start();

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  DaemonState* const daemon_;
  const std::function<void(std::string_view)> log_;
  std::mutex mutex_;
  std::vector<Task> tasks_;
};

}  // namespace ormavel::ui
