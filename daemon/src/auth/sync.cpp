#include "auth/sync.h"

#include <mutex>

#include "ormavel/core/log/log.h"

namespace ormavel::daemon::auth {

bool refresh_auth_state(const state::AppState& state) {
  std::lock_guard lock(state.fields().auth_sync_lock);
  if (state.fields().update_installing.load()) return false;
  return sync_auth_state(state, true);
}

bool sync_auth_state(const state::AppState&, bool) {
  core::log::trace("ormavel_daemon::auth", "auth-state sync skipped: no service round trip yet");
  return false;
}

}  // namespace ormavel::daemon::auth
