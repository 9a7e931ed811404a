/*
 * Keeps the daemon's view of the signed-in account in step with the service. sync_auth_state
 * requires auth_sync_lock. It reads the device context with the current access token, and on a 401
 * or 403 it exchanges the refresh token once and retries. It then applies the context to the state
 * and runs the follow-ups: adopting backup sets the service already holds, and escrowing the
 * master key, each skipped once its flag is set. The follow-up functions sit in a process-wide
 * slot that install_sync_follow_ups replaces.
 */
#include "auth/sync.h"

#include <mutex>

#include "auth/service_request.h"
#include "keys/escrow.h"
#include "plans/adoption.h"
#include "ormavel/core/api/auth_wire.h"
#include "ormavel/core/api/client.h"
#include "ormavel/core/api/device_context.h"
#include "ormavel/core/api/endpoints.h"
#include "ormavel/core/crypto/keys.h"
#include "ormavel/core/json/record.h"
#include "ormavel/core/log_seam.h"

namespace ormavel::daemon::auth {

namespace http = core::http;
namespace wire = core::api;

namespace {

constexpr std::string_view kSyncLogTarget = "ormavel_daemon::api::handlers::status";

void warn(std::string_view message) { core::log_line(core::LogLevel::Warn, kSyncLogTarget, message); }

// Guards the follow-up slot. Readers take a copy, so no follow-up runs while this mutex is held.
std::mutex follow_ups_mutex;

SyncFollowUps& follow_ups_slot() {
  // A function-local static, built from the defaults on first use.
  static SyncFollowUps slot = SyncFollowUps::defaults();
  return slot;
}

SyncFollowUps current_follow_ups() {
  std::lock_guard lock(follow_ups_mutex);
  return follow_ups_slot();
}

void run_follow_ups(const state::AppState& state) {
  state::StateFields& f = state.fields();
  // Tried on every sync until binding_checked is set; a failure is only logged.
  if (!f.binding_checked.load()) {
    auto adopted = verify_subscriber_binding(state);
    if (!adopted) {
      warn("Could not adopt remote backup sets; will retry on the next auth sync: " + adopted.error());
    } else if (*adopted > 0) {
      core::log_line(core::LogLevel::Info, kSyncLogTarget,
                     "Adopted " + std::to_string(*adopted) +
                         " backup set(s) the control plane already held for this device");
    }
  }
  if (!f.keys_escrowed.load()) {
    auto escrowed = current_follow_ups().escrow_master_key(state);
    if (escrowed) {
      // Set only after a successful escrow, so later syncs skip it.
      f.keys_escrowed.exchange(true);
    } else {
      warn("Could not store the master keys on the server; will retry on the next auth sync: " + escrowed.error());
    }
  }
}

}  // namespace

SyncFollowUps SyncFollowUps::defaults() {
  return SyncFollowUps{
      plans::adopt_remote_backup_sets,
      keys::escrow_master_key,
  };
}

SyncFollowUps install_sync_follow_ups(SyncFollowUps follow_ups) {
  std::lock_guard lock(follow_ups_mutex);
  return std::exchange(follow_ups_slot(), std::move(follow_ups));
}

bool refresh_auth_state(const state::AppState& state) {
  // Takes auth_sync_lock itself; sync_auth_state below only checks that the lock is held.
  auto sync = state.lock_auth_sync();
  // No sync runs while an update is being installed.
  if (state.update_installing()) return false;
  return sync_auth_state(state, true);
}

bool sync_auth_state(const state::AppState& state, bool allow_refresh) {
  state::require_held(state::LockRank::AuthSync);
  state::StateFields& f = state.fields();
  const auto token = f.access_token_cell->get();
  // A missing or empty token marks the daemon signed out without sending any request.
  if (!token || token->empty()) {
    state.set_authenticated(false);
    return false;
  }
  auto sent = send_to_service(state, "GET", "/device/me", {{"Authorization", "Bearer " + *token}}, std::nullopt);
  if (!sent) {
    warn("Failed to refresh daemon auth state: " + sent.error().message());
    return false;
  }
  // An unauthorized answer triggers at most one refresh. The retry passes allow_refresh false, so
  // a second 401 ends the recursion.
  if (sent->status == 401 || sent->status == 403) {
    if (!allow_refresh) return false;
    switch (refresh_sync_tokens(state)) {
      case RefreshOutcome::Refreshed:
        return sync_auth_state(state, false);
      case RefreshOutcome::Refused:
        // The token that was turned down is passed to mark_refresh_refused.
        state.mark_refresh_refused(token);
        return false;
      case RefreshOutcome::Failed:
        // A refresh that failed for other reasons marks the daemon unauthenticated.
        state.set_authenticated(false);
        return false;
    }
    // Reached only for an outcome outside the three cases.
    return false;
  }
  if (!sent->is_success()) {
    warn("Failed to refresh daemon auth state: " + http::status_with_reason(sent->status));
    return false;
  }
  auto context = core::json::from_text<wire::DeviceContextResponse>(sent->body);
  if (!context) {
    warn("Failed to parse /device/me response while syncing daemon auth state");
    return false;
  }
  // The follow-ups run only when the state has accepted the context.
  if (!state.apply_subscriber_context(*context, *token)) return false;
  run_follow_ups(state);
  return true;
}

RefreshOutcome refresh_sync_tokens(const state::AppState& state) {
  state::StateFields& f = state.fields();
  // The exchange goes out under the refresh lock alone, so that no route or
  // run start waits on the service through the transition lock.
  std::unique_lock refresh(*f.refresh_lock);
  const auto refresh_token = f.refresh_token_cell->get();
  // A missing refresh token counts as refused, the same as a 400 or 401 from the service.
  if (!refresh_token) return RefreshOutcome::Refused;
  auto sent = send_to_service(state, "POST", "/auth/refresh", {{"Accept", "application/json"}},
                              core::json::to_text(wire::RefreshRequest{*refresh_token}));
  if (!sent) {
    warn("Token refresh request failed: " + sent.error().message());
    return RefreshOutcome::Failed;
  }
  if (!sent->is_success()) {
    // 400 and 401 mean the refresh token itself was turned down. Any other refusal, e.g. 503, is
    // Failed.
    const bool refused = sent->status == 400 || sent->status == 401;
    warn((refused ? "Refresh token rejected: " : "Token refresh unavailable: ") + http::status_with_reason(sent->status));
    return refused ? RefreshOutcome::Refused : RefreshOutcome::Failed;
  }
  auto pair = core::json::from_text<wire::RefreshResponse>(sent->body);
  if (!pair) {
    warn("Failed to parse /auth/refresh response: " + pair.error().message());
    return RefreshOutcome::Failed;
  }
  // The transition lock ranks before the refresh lock, so the refresh lock is
  // given back and taken again inside it; a refresh or a sign-out that came
  // in between has changed the refresh token, and the staleness check then
  // drops this pair.
  refresh.unlock();
  auto transition = state.lock_transitions();
  refresh.lock();
  // The refresh token read before the request is passed along, so store_refreshed_tokens can tell
  // whether it is still current. Any result other than Stored reports Failed.
  return state.store_refreshed_tokens(*refresh_token, std::move(*pair)) == state::RefreshStore::Stored
             ? RefreshOutcome::Refreshed
             : RefreshOutcome::Failed;
}

std::expected<std::size_t, std::string> verify_subscriber_binding(const state::AppState& state) {
  state::StateFields& f = state.fields();
  // Without a snapshot the binding counts as not verified; without both tokens, as not
  // authenticated.
  auto snapshot = state.binding_snapshot();
  if (!snapshot) return std::unexpected(std::string("subscriber_not_verified"));
  if (!snapshot->access_token || !snapshot->refresh_token) return std::unexpected(std::string("Not authenticated"));
  // A separate cloud client, given the state's token cells and refresh lock through
  // with_shared_auth.
  auto client = wire::new_api_client(state.config().server.api_url);
  if (!client) return std::unexpected(client.error().message());
  const wire::ApiClient signed_in = client->with_tokens(*snapshot->access_token, *snapshot->refresh_token)
                                        .with_shared_auth(f.access_token_cell, f.refresh_token_cell, f.refresh_lock)
                                        .with_language(state.preferred_language());
  auto listed = wire::list_device_backup_sets(signed_in);
  if (!listed) return std::unexpected(listed.error().message());
  std::optional<std::string> key_id;
  // A key id is passed only when a master key is cached.
  if (auto key = state.cached_master_key()) key_id = core::crypto::cmk_id(*key);
  // Copied out of the slot before the call, so the follow-ups mutex is not held during adoption.
  const auto adopt = current_follow_ups().adopt_remote_backup_sets;
  // The state hands its plans to the lambda, which moves the listed sets in and returns the
  // adopted count that becomes the result.
  return state.adopt_backup_sets(*snapshot, [&](std::vector<state::BackupSetData>& plans) {
    return adopt(plans, std::move(*listed), key_id);
  });
}

}  // namespace ormavel::daemon::auth
