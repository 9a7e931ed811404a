// "Back up now" from the tray menu: asks the daemon to run every plan that can
// run now and writes the outcome to the UI log. Any thread; one call per click.
#pragma once

#include <functional>
#include <string_view>

#include "commands/daemon_state.h"

namespace ormavel::ui {

// POST /api/backup-sets/run-all under the client's own time limit; logs
// "Tray backup started successfully" or "Tray backup failed: {}". A null
// `daemon` logs "Tray backup failed: daemon state unavailable".
void tray_backup_now(DaemonState* daemon, const std::function<void(std::string_view)>& log);

}  // namespace ormavel::ui
