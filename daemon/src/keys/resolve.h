// The signed-in subscriber's client master key for a backup run or a phrase
// export: the key in memory (stored once more in the key store), else the key
// store's key of the most recently backed-up plan, else, for a subscriber of
// whom no encrypted backup is known anywhere, a new key. A key fetched or
// created becomes the active profile's key before it is returned. Every
// resolution holds the state's key lock across its cloud calls, so two never
// create two keys. The first form builds a client of its own; a backup run
// passes its one client.
#pragma once

#include <expected>
#include <span>

#include "keys/key_store.h"

namespace ormavel::daemon::keys {

std::expected<Key, KeyStoreError> resolve_master_key(const state::AppState& state);
std::expected<Key, KeyStoreError> resolve_master_key(const state::AppState& state, const core::api::ApiClient& client);

// REQUIRES: `candidates` not empty. The first candidate (in order) whose id a
// plan names, trying the plans by latest `last_snapshot_at` first; else the
// last candidate.
std::expected<Key, KeyStoreError> select_server_key(const core::api::ApiClient& client,
                                                   std::span<const Key> candidates);

}  // namespace ormavel::daemon::keys
