/*
 * Picks the client master key for a backup or an export in one of three ways. The first is the key
 * cached in the state, which is sent to the key store again. The second is a key-store key, chosen
 * by which plan was snapshotted most recently. The third is a newly generated key, refused when
 * any cloud or local plan shows that an encrypted backup already exists. Each fetched or generated
 * key is installed into the state before it is returned. The two-argument resolve_master_key holds
 * the state's key lock across all its cloud calls; the one-argument form only builds an
 * authenticated client first.
 */
#include "keys/resolve.h"

#include <algorithm>

#include "ormavel/core/api/endpoints.h"
#include "ormavel/core/crypto/keys.h"
#include "restore/authorized_client.h"

namespace ormavel::daemon::keys {

namespace {

KeyStoreError failed(std::string text) { return KeyStoreError{KeyStoreError::Kind::Failed, std::move(text)}; }

// Wraps the backup-set listing so that its API error arrives as a KeyStoreError, the error type
// every resolution step returns.
std::expected<std::vector<core::api::BackupSet>, KeyStoreError> cloud_plans(const core::api::ApiClient& client) {
  auto plans = core::api::list_backup_sets(client);
  if (!plans) return std::unexpected(key_store_error(plans.error()));
  return std::move(*plans);
}

}  // namespace

// Only plans that have both a snapshot time and a key id take part. The pairs are sorted
// ascending, by timestamp text first and then by id, so the timestamps must sort lexicographically
// in time order. When find_key_for_latest_plan finds nothing, the last candidate is used, which is
// why the caller only calls this with a non-empty list.
std::expected<Key, KeyStoreError> select_server_key(const core::api::ApiClient& client,
                                                   std::span<const Key> candidates) {
  auto plans = cloud_plans(client);
  if (!plans) return std::unexpected(std::move(plans.error()));
  std::vector<std::pair<std::string, std::string>> records;
  for (auto& plan : *plans) {
    if (plan.last_snapshot_at && plan.client_master_key_id) {
      records.emplace_back(std::move(*plan.last_snapshot_at), std::move(*plan.client_master_key_id));
    }
  }
  std::sort(records.begin(), records.end());
  if (const Key* found = find_key_for_latest_plan(records, candidates)) return *found;
  return candidates.back();
}

std::expected<Key, KeyStoreError> resolve_master_key(const state::AppState& state) {
  // Every road below starts with a cloud call, so a client that cannot be built fails it as the call would.
  auto client = restore::authenticated_restore_client(state);
  if (!client) return std::unexpected(failed(std::move(client.error())));
  return resolve_master_key(state, *client);
}

std::expected<Key, KeyStoreError> resolve_master_key(const state::AppState& state, const core::api::ApiClient& client) {
  auto key_guard = state.lock_keys();
  if (auto cached = state.cached_master_key()) {
    // Even a cached key is stored on the server again, so the key store holds it. If that store
    // fails, the whole resolution fails rather than returning the cached key.
    if (auto stored = store_key_on_server(client, *cached); !stored) return std::unexpected(std::move(stored.error()));
    return std::move(*cached);
  }

  auto fetched = fetch_server_keys(client);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  std::vector<Key> candidates;
  candidates.reserve(fetched->size());
  for (auto& entry : *fetched) candidates.push_back(std::move(entry.key));
  // The keys are filed locally before the chosen one is installed. Either failure returns an
  // error, but the filing may already have taken effect.
  if (!candidates.empty()) {
    auto chosen = select_server_key(client, candidates);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    if (auto filed = state.store_server_keys(candidates); !filed) return std::unexpected(failed(filed.error()));
    if (auto installed = state.install_master_key(*chosen); !installed) {
      return std::unexpected(failed(installed.error()));
    }
    return std::move(*chosen);
  }

  auto plans = cloud_plans(client);
  if (!plans) return std::unexpected(std::move(plans.error()));
  // Any trace of an encrypted backup means a key exists somewhere: a new one would orphan it.
  if (std::any_of(plans->begin(), plans->end(), [](const auto& p) { return p.client_master_key_id.has_value(); })) {
    return std::unexpected(failed(std::string(kRecoveryKeyUnavailable)));
  }
  // Local plans linked to a cloud set also count as evidence of an existing key, even when the
  // cloud listing shows no key id for them.
  const auto local = state.backup_sets_copy();
  if (std::any_of(local.begin(), local.end(), [](const auto& p) { return p.remote_backup_set_id.has_value(); })) {
    return std::unexpected(failed(std::string(kRecoveryKeyUnavailable)));
  }
  // Reached only when neither the key store nor any plan knows of a key. The key is stored on the
  // server before it is installed locally, so a failed store leaves no local key that the server
  // lacks.
  Key fresh = core::crypto::generate_key();
  if (auto stored = store_key_on_server(client, fresh); !stored) return std::unexpected(std::move(stored.error()));
  if (auto installed = state.install_master_key(fresh); !installed) return std::unexpected(failed(installed.error()));
  return fresh;
}

}  // namespace ormavel::daemon::keys
