// The client master key of one plan, found by its key id: the keys this
// computer holds first, then the service's key store, every key of which is
// filed in the active profile's secure store under its own id. Keys never
// appear in a message. No state; any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keys/key_store.h"

namespace ormavel::daemon::keys {

// The key whose `cmk_id` is `key_id`, or the text of the first failure;
// "Recovery key unavailable. …" when no key has that id anywhere. The key
// store is read through the caller's `client`.
std::expected<Key, std::string> master_key_for_id(const state::AppState& state, const core::api::ApiClient& client,
                                                  const std::string& key_id);

// Walks `keys` from the first: the first whose id equals `key_id` is moved
// out and returned; every key examined before it is zeroed, those after it
// are left as they are. None when no key matches.
std::optional<Key> find_key_by_id(std::vector<Key>& keys, std::string_view key_id);

}  // namespace ormavel::daemon::keys
