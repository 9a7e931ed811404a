#include "auth/sync.h"

#include "ormavel/core/log/log.h"

namespace ormavel::daemon::auth {

bool refresh_auth_state(const state::AppState& state) {
  auto sync = state.lock_auth_sync();
  if (state.update_installing()) return false;
  return sync_auth_state(state, true);
}

bool sync_auth_state(const state::AppState&, bool) {
  state::require_held(state::LockRank::AuthSync);
  core::log::trace("ormavel_daemon::auth", "auth-state sync ran without a service call; nothing changed");
  return false;
}

}  // namespace ormavel::daemon::auth
