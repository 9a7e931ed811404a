// The auth-state sync: asks the service who this device is signed in as
// (GET /device/me), makes that subscriber's profile the active one and marks
// the sign-in verified; renews the token pair once on a 401 or 403; then,
// until each has succeeded for the active profile, adopts the plans the
// service holds for this device and stores the master key on the service.
// Runs go one after another under auth_sync_lock and never while an update
// of the programs is being installed.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ormavel/core/api/backup_set.h"
#include "state/app_state.h"

namespace ormavel::daemon::auth {

// Waits for the state's auth_sync_lock; with the update flag raised once the
// lock is held, returns false without a run. Otherwise runs one sync with
// refresh allowed and returns its result. Takes auth_sync_lock, so it must not
// be called while holding it or any lock ranked after it.
bool refresh_auth_state(const state::AppState& state);

// One run of the sync; true when it ended signed in. REQUIRES auth_sync_lock held.
bool sync_auth_state(const state::AppState& state, bool allow_refresh);

enum class RefreshOutcome { Refreshed, Refused, Failed };

// The sync's own exchange of the refresh token. REQUIRES auth_sync_lock held;
// takes the refresh lock, then the transition lock.
RefreshOutcome refresh_sync_tokens(const state::AppState& state);

// Adopts the plans the service holds for this device into the active
// profile's list and saves it; the count of plans added or linked.
// REQUIRES auth_sync_lock held.
std::expected<std::size_t, std::string> verify_subscriber_binding(const state::AppState& state);

// The two steps after a successful sync that belong to other parts of the
// daemon. The plan adoption links or adds the listed plans in `plans` and
// returns how many it changed (the default is plans::adopt_remote_backup_sets); the escrow
// stores the master key on the service (the default stores the cached key).
struct SyncFollowUps {
  std::function<std::size_t(std::vector<state::BackupSetData>& plans, std::vector<core::api::BackupSet> listed,
                            const std::optional<std::string>& key_id)>
      adopt_remote_backup_sets;
  std::function<std::expected<void, std::string>(const state::AppState&)> escrow_master_key;

  static SyncFollowUps defaults();
};

// Replaces the follow-ups of every later run; returns the previous ones.
SyncFollowUps install_sync_follow_ups(SyncFollowUps follow_ups);

}  // namespace ormavel::daemon::auth
