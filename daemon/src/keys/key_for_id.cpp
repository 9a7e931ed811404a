/*
 * Resolves a key id to a client master key: the local store first, and only when that has no such
 * key, the service's key store through the caller's client. Every fetched key is saved locally
 * before the wanted one is picked out. `find_key_by_id` zeros the non-matching keys it passes
 * over.
 */
#include "keys/key_for_id.h"

#include "ormavel/core/crypto/keys.h"

namespace ormavel::daemon::keys {

std::optional<Key> find_key_by_id(std::vector<Key>& keys, std::string_view key_id) {
  for (Key& key : keys) {
    if (core::crypto::cmk_id(key) == key_id) return std::move(key);  // the move leaves zeros behind
    key = Key();
  }
  return std::nullopt;
}

std::expected<Key, std::string> master_key_for_id(const state::AppState& state, const core::api::ApiClient& client,
                                                  const std::string& key_id) {
  auto local = state.load_active_master_key(key_id);
  if (!local) return std::unexpected(std::move(local.error()));
  if (*local) return std::move(**local);

  // Reached only when the local store has no key with this id.
  auto fetched = fetch_server_keys(client);
  if (!fetched) return std::unexpected(std::move(fetched.error().text));
  std::vector<Key> keys;
  keys.reserve(fetched->size());
  for (ServerKey& entry : *fetched) keys.push_back(std::move(entry.key));
  // The entries' keys have already been moved into `keys`; clearing drops the emptied entries.
  fetched->clear();

  // All fetched keys are saved before searching, so a failure to save fails the lookup even when
  // the wanted key was among them.
  if (auto stored = state.store_server_keys(keys); !stored) return std::unexpected(std::move(stored.error()));
  if (auto key = find_key_by_id(keys, key_id)) return std::move(*key);
  // The service's key store has no key with this id either.
  return std::unexpected(std::string(kRecoveryKeyUnavailable));
}

}  // namespace ormavel::daemon::keys
