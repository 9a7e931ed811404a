// A profile's secrets in the secure store: its client master keys ("cmk-" +
// id) and its sign-in token pair ("tokens-" + id), and the older layout's
// unscoped "cmk" and "tokens" entries. Missing entries are never errors;
// a master key must be exactly 32 bytes. Every call blocks on the store and
// keeps nothing; errors name the full entry.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ormavel/core/crypto/key.h"
#include "ormavel/platform/secure_store.h"
#include "store/state_error.h"

namespace ormavel::daemon::store {

using platform::SecureStore;
using platform::TokenPair;

// No bytes: none; 32 bytes: the key; any other count: `KeyLength` for `entry`.
std::expected<std::optional<core::crypto::Key>, StateError> decode_stored_key(
    const std::string& entry, const std::optional<SecureStore::Bytes>& bytes);

std::expected<std::optional<core::crypto::Key>, StateError> load_subscriber_master_key(SecureStore& store,
                                                                                       std::string_view id);
// Failures come back as the store error's display text.
std::expected<void, std::string> store_subscriber_master_key(SecureStore& store, std::string_view id,
                                                             const core::crypto::Key& key);
std::expected<std::optional<TokenPair>, StateError> load_profile_tokens(SecureStore& store, std::string_view id);
std::expected<void, CredentialError> delete_profile_tokens(SecureStore& store, std::string_view id);

std::expected<std::optional<core::crypto::Key>, StateError> load_legacy_master_key(SecureStore& store);
std::expected<void, CredentialError> delete_legacy_master_key(SecureStore& store);
std::expected<std::optional<TokenPair>, StateError> load_legacy_tokens(SecureStore& store);
std::expected<void, CredentialError> delete_legacy_tokens(SecureStore& store);

}  // namespace ormavel::daemon::store
