// The shared state's reads and writes of secure-store entries: a profile's
// token pair ("tokens-<profile>"), the older global pair ("tokens") and the
// master-key slots ("cmk-<slot>"), with their failures as `StateError`s that
// name the entry. Blocking; they run on the calling thread.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "ormavel/core/crypto/key.h"
#include "ormavel/platform/secure_store.h"
#include "store/state_error.h"

namespace ormavel::daemon::state {

std::expected<std::optional<platform::TokenPair>, store::StateError> load_profile_tokens(
    platform::SecureStore& store, const std::string& profile);
std::expected<std::optional<platform::TokenPair>, store::StateError> load_legacy_tokens(
    platform::SecureStore& store);
// A stored value that is not 32 bytes is `KeyLength`.
std::expected<std::optional<core::crypto::Key>, store::StateError> load_subscriber_master_key(
    platform::SecureStore& store, const std::string& slot);
// Error: the store's display text.
std::expected<void, std::string> store_subscriber_master_key(platform::SecureStore& store,
                                                             const std::string& slot,
                                                             const core::crypto::Key& key);
// "<profile>-key-<key id>".
std::string key_slot_by_id(const std::string& profile, const std::string& key_id);

}  // namespace ormavel::daemon::state
