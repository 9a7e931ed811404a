// One round of the tray's questions to the daemon: its status, and its plan list
// when a signed-in user needs no new sign-in. Safe from any thread (it shares
// only `DaemonState`, which is thread-safe).
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "commands/daemon_state.h"
#include "tray/tray_state.h"

namespace ormavel::ui {

inline constexpr std::chrono::seconds kTrayRequestLimit{4};

// The snapshot (with `online` copied in), or the failure text of the first
// request that failed; a null `daemon` fails with "daemon state unavailable".
std::expected<TraySnapshot, std::string> fetch_tray_snapshot(DaemonState* daemon, bool online);

}  // namespace ormavel::ui
