// The tray's condensed view of the daemon in one cycle, and the precedence that
// turns it into one of the ten tray states. Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/texts.h"

namespace ormavel::ui {

// One plan of the daemon's list, reduced to what the tray judges.
struct TrayPlanEntry {
  std::string status;  // as the daemon sent it
  bool paused = false;

  bool operator==(const TrayPlanEntry&) const = default;
};

struct TraySnapshot {
  std::vector<TrayPlanEntry> backup_sets;  // empty when the plan list was not asked for
  bool daemon_reachable = false;
  bool starting = false;  // only the loop's stand-in for a failed fetch sets it
  bool connected = false;
  bool online = false;  // the cloud probe's verdict, passed through
  bool authenticated = false;
  bool reauth_required = false;
  bool has_state_error = false;
  bool operation_running = false;

  bool operator==(const TraySnapshot&) const = default;
};

// The first rule that matches wins: daemon unreachable (starting or
// unavailable), sign-in needed, then for a signed-in user busy, no plans,
// offline, failed, ok; otherwise verifying, offline or signed out.
TrayState derive_tray_state(const TraySnapshot& snapshot);

// The state's name as log lines write it ("no_plans" ... "verifying"); "none" past the ten.
std::string_view tray_state_name(TrayState state) noexcept;

}  // namespace ormavel::ui
