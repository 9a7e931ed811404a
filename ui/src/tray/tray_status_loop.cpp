/*
 * Runs the tray loop against TrayLoopPorts, so tests can supply their own clock, probe, fetch,
 * apply and log. tray_loop_ports fills the ports for the running program, and
 * start_tray_status_loop runs the loop on a std::jthread whose stop token ends it.
 */
#include "tray/tray_status_loop.h"

#include <fmt/core.h>

#include "shell/ui_log.h"
#include "tray/tray_snapshot.h"

namespace ormavel::ui {

void tray_status_loop(std::stop_token stop, TrayLoopPorts ports, CloudProbeTarget target) {
  core::Clock& clock = ports.clock;
  const auto started_at = clock.steady_now();
  bool daemon_seen = false;
  CloudReachability reachability;

  while (!stop.stop_requested()) {
    if (cloud_probe_due(reachability, clock)) ports.probe(target, reachability);

    // The probe runs first, so both the fetch and the failure path see this cycle's verdict.
    auto fetched = ports.fetch_snapshot(reachability.online);
    TraySnapshot snapshot;
    if (fetched) {
      daemon_seen = true;
      snapshot = std::move(*fetched);
    } else {
      const auto since_start = std::chrono::floor<std::chrono::seconds>(clock.steady_now() - started_at);
      // A failed fetch before the daemon ever answered counts as starting for the first 20 s: at
      // 12 s it is starting, at 20 s daemon_unavailable. After any fetch has succeeded, a failure
      // is always daemon_unavailable.
      snapshot.starting = !daemon_seen && since_start < kTrayStartupGrace;
      snapshot.online = reachability.online;
    }

    const TrayState state = derive_tray_state(snapshot);
    auto applied = ports.apply(state);
    if (!applied) {
      ports.log(fmt::format("Tray state {} not applied: {}", tray_state_name(state), applied.error()));
    } else if (*applied) {
      if (state == TrayState::daemon_unavailable && !fetched) {
        ports.log(fmt::format("Tray state: {} (daemon request failed: {})", tray_state_name(state), fetched.error()));
      } else {
        ports.log(fmt::format("Tray state: {}", tray_state_name(state)));
      }
    }

    // A false return from sleep_for ends the loop without another cycle.
    if (!clock.sleep_for(daemon_seen ? kTraySteadyCycle : kTrayStartupCycle, stop)) break;
  }
}

TrayLoopPorts tray_loop_ports(core::Clock& clock, DaemonState* daemon,
                              std::function<std::expected<bool, std::string>(TrayState)> apply) {
  return TrayLoopPorts{
      clock,
      [&clock](const CloudProbeTarget& target, CloudReachability& reachability) {
        probe_cloud_reachability(target, reachability, clock);
      },
      [daemon](bool online) { return fetch_tray_snapshot(daemon, online); },
      std::move(apply),
      [](std::string_view line) { write_ui_log(line); },
  };
}

std::jthread start_tray_status_loop(TrayLoopPorts ports, CloudProbeTarget target) {
  return std::jthread([ports = std::move(ports), target = std::move(target)](std::stop_token stop) mutable {
    tray_status_loop(stop, std::move(ports), std::move(target));
  });
}

}  // namespace ormavel::ui
