// Entry to the auth-state sync: one run after another, never two together,
// and none while an update of the programs is being installed.
#pragma once

#include "state/app_state.h"

namespace ormavel::daemon::auth {

// Waits for the state's auth_sync_lock; with the update flag raised once the
// lock is held, returns false without a run. Otherwise runs one sync with
// refresh allowed and returns its result. Takes auth_sync_lock, so it must not
// be called while holding it or any lock ranked after it.
bool refresh_auth_state(const state::AppState& state);

// One run of the sync; true when it ended signed in. REQUIRES auth_sync_lock held.
// A run makes no service call: it changes nothing and returns false.
bool sync_auth_state(const state::AppState& state, bool allow_refresh);

}  // namespace ormavel::daemon::auth
