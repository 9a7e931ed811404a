// The tray status loop: for the whole run of the program, each cycle probes the
// cloud when due, asks the daemon for a snapshot, derives the tray state, shows
// it and logs a change, then sleeps 1 s until the daemon first answered and 5 s
// from then on. Every failure becomes a state or a log line; the loop ends only
// on its stop request.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "commands/daemon_state.h"
#include "ormavel/core/clock.h"
#include "tray/cloud_probe.h"
#include "tray/tray_state.h"

namespace ormavel::ui {

inline constexpr std::chrono::seconds kTrayStartupGrace{20};
inline constexpr std::chrono::seconds kTrayStartupCycle{1};
inline constexpr std::chrono::seconds kTraySteadyCycle{5};

// What the loop works with; every member outlives the loop.
struct TrayLoopPorts {
  core::Clock& clock;
  // One probe of the cloud, updating the record (probe_cloud_reachability in production).
  std::function<void(const CloudProbeTarget&, CloudReachability&)> probe;
  // fetch_tray_snapshot with the current `online`.
  std::function<std::expected<TraySnapshot, std::string>(bool online)> fetch_snapshot;
  // update_tray_status: true when the shown state changed.
  std::function<std::expected<bool, std::string>(TrayState)> apply;
  // write_ui_log.
  std::function<void(std::string_view)> log;
};

// The ports of the running program: the TCP probe, fetch_tray_snapshot on
// `daemon` (which may be null) and write_ui_log; `apply` shows a state.
TrayLoopPorts tray_loop_ports(core::Clock& clock, DaemonState* daemon,
                              std::function<std::expected<bool, std::string>(TrayState)> apply);

// The loop body; returns once `stop` is requested.
void tray_status_loop(std::stop_token stop, TrayLoopPorts ports, CloudProbeTarget target);

// Starts the loop on its own thread; destroying the thread stops and joins it.
std::jthread start_tray_status_loop(TrayLoopPorts ports, CloudProbeTarget target);

}  // namespace ormavel::ui
