/*
 * Builds one TraySnapshot from the daemon. The status request is always sent. The plan-list
 * request is sent only when the status shows a signed-in user who needs no new sign-in and has no
 * state error. Either request failing fails the whole snapshot.
 */
#include "tray/tray_snapshot.h"

#include "records/plans.h"

namespace ormavel::ui {

std::expected<TraySnapshot, std::string> fetch_tray_snapshot(DaemonState* daemon, bool online) {
  if (daemon == nullptr) return std::unexpected(std::string("daemon state unavailable"));
  auto answer = daemon_request(*daemon, "GET", "/api/status", kTrayRequestLimit);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto status = parse_status_response(*answer);
  if (!status) return std::unexpected(std::move(status.error()));

  TraySnapshot snapshot;
  // Reached only after a parsed status, so a returned snapshot always has the daemon reachable;
  // failures come back as the error text instead.
  snapshot.daemon_reachable = true;
  snapshot.connected = status->connected;
  snapshot.online = online;
  snapshot.authenticated = status->authenticated;
  snapshot.reauth_required = status->reauth_required;
  snapshot.has_state_error = status->state_error.has_value();
  snapshot.operation_running = status->current_operation.has_value();
  if (snapshot.authenticated && !snapshot.reauth_required && !snapshot.has_state_error) {
    auto plans_answer = daemon_request(*daemon, "GET", "/api/backup-sets", kTrayRequestLimit);
    if (!plans_answer) return std::unexpected(std::move(plans_answer.error()));
    auto plans = parse_response<std::vector<BackupSet>>(*plans_answer);
    if (!plans) return std::unexpected(std::move(plans.error()));
    snapshot.backup_sets.reserve(plans->size());
    // Each plan keeps only its status and paused flag; the status is moved out of the parsed list,
    // which is not used afterwards.
    for (BackupSet& plan : *plans) snapshot.backup_sets.push_back({std::move(plan.status), plan.paused});
  }
  return snapshot;
}

}  // namespace ormavel::ui
