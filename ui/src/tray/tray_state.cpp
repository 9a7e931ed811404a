/*
 * Maps a snapshot to one tray state by fixed precedence and gives each state its log name.
 */
#include "tray/tray_state.h"

#include <algorithm>
#include <array>

namespace ormavel::ui {

TrayState derive_tray_state(const TraySnapshot& s) {
  if (!s.daemon_reachable) return s.starting ? TrayState::starting : TrayState::daemon_unavailable;
  if (s.reauth_required || s.has_state_error) return TrayState::reauth_required;
  if (s.authenticated) {
    if (s.operation_running) return TrayState::busy;
    if (s.backup_sets.empty()) return TrayState::no_plans;
    if (!s.online) return TrayState::offline;
    // A paused plan never counts as failed: a paused plan in "error" beside an active plan in "ok"
    // gives ok.
    const bool failed = std::any_of(s.backup_sets.begin(), s.backup_sets.end(), [](const TrayPlanEntry& plan) {
      return !plan.paused && (plan.status == "error" || plan.status == "needs_recovery_key");
    });
    return failed ? TrayState::failed : TrayState::ok;
  }
  // Connected but not authenticated: verifying when the cloud answers, otherwise offline.
  if (s.connected) return s.online ? TrayState::verifying : TrayState::offline;
  return TrayState::signed_out;
}

std::string_view tray_state_name(TrayState state) noexcept {
  static constexpr std::array<std::string_view, kTrayStateCount> names = {
      "no_plans", "busy", "ok", "failed", "offline", "reauth_required", "daemon_unavailable", "signed_out",
      "starting", "verifying"};
  // The enum's value is the index, so the names must stay in the enumerators' order.
  const auto index = static_cast<std::size_t>(state);
  return index < names.size() ? names[index] : "none";
}

}  // namespace ormavel::ui
