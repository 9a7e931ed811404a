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
#include "store/secret_entries.h"
#include "store/state_error.h"

namespace ormavel::daemon::store {

// No bytes: none; 32 bytes: the key; any other count: `KeyLength` for `entry`.
[[nodiscard]] std::expected<std::optional<core::crypto::Key>, StateError> decode_stored_key(
    const std::string& entry, const std::optional<SecretEntries::Bytes>& bytes);

[[nodiscard]] std::expected<std::optional<core::crypto::Key>, StateError> load_subscriber_master_key(
    SecretEntries& store, std::string_view id);
// Failures come back as the store error's display text.
[[nodiscard]] std::expected<void, std::string> store_subscriber_master_key(SecretEntries& store, std::string_view id,
                                                                           const core::crypto::Key& key);
[[nodiscard]] std::expected<std::optional<TokenPair>, StateError> load_profile_tokens(SecretEntries& store,
                                                                                      std::string_view id);
[[nodiscard]] std::expected<void, CredentialError> delete_profile_tokens(SecretEntries& store, std::string_view id);

[[nodiscard]] std::expected<std::optional<core::crypto::Key>, StateError> load_legacy_master_key(SecretEntries& store);
[[nodiscard]] std::expected<void, CredentialError> delete_legacy_master_key(SecretEntries& store);
[[nodiscard]] std::expected<std::optional<TokenPair>, StateError> load_legacy_tokens(SecretEntries& store);
[[nodiscard]] std::expected<void, CredentialError> delete_legacy_tokens(SecretEntries& store);

}  // namespace ormavel::daemon::store
