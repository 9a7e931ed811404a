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
