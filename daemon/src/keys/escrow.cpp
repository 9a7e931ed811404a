/*
 * Uploads to the service's key store each client master key this computer can supply. That means
 * the key cached in memory, plus every locally stored key whose id some cloud plan names. The key
 * lock is held from start to return. The plan list is read through one signed-in client, while
 * `store_key_on_server` builds its own client for each key.
 */
#include "keys/escrow.h"

#include <algorithm>

#include "keys/key_store.h"
#include "ormavel/core/api/endpoints.h"
#include "ormavel/core/crypto/keys.h"
#include "restore/authorized_client.h"

namespace ormavel::daemon::keys {

std::expected<void, std::string> escrow_master_key(const state::AppState& state) {
  auto key_guard = state.lock_keys();
  auto client = restore::authenticated_restore_client(state);
  if (!client) return std::unexpected(std::move(client.error()));
  auto plans = core::api::list_backup_sets(*client);
  // A failed plan listing returns the key-store error text, with its "Could not reach the key
  // store" prefix.
  if (!plans) return std::unexpected(key_store_error(plans.error()).text);
  std::vector<std::string> key_ids;
  for (auto& plan : *plans) {
    if (plan.client_master_key_id) key_ids.push_back(std::move(*plan.client_master_key_id));
  }
  // Several plans can share one key id; sorting and `unique` leave each id once.
  std::sort(key_ids.begin(), key_ids.end());
  key_ids.erase(std::unique(key_ids.begin(), key_ids.end()), key_ids.end());

  std::vector<Key> candidates;
  std::vector<std::string> candidate_ids;
  // The cached key goes first, and its id is recorded so the loop below does not load the same key
  // again.
  if (auto cached = state.cached_master_key()) {
    candidate_ids.push_back(core::crypto::cmk_id(*cached));
    candidates.push_back(std::move(*cached));
  }
  for (const auto& key_id : key_ids) {
    if (std::find(candidate_ids.begin(), candidate_ids.end(), key_id) != candidate_ids.end()) continue;
    auto local = state.load_active_master_key(key_id);
    // A failure to read the local store ends the whole run. A key simply absent on this computer
    // is skipped.
    if (!local) return std::unexpected(std::move(local.error()));
    if (!*local) continue;
    candidate_ids.push_back(key_id);
    candidates.push_back(std::move(**local));
  }
  for (const Key& key : candidates) {
    if (auto stored = store_key_on_server(state, key); !stored) return std::unexpected(std::move(stored.error().text));
  }
  return {};
}

}  // namespace ormavel::daemon::keys
