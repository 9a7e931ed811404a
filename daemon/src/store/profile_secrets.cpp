/*
 * Adapts `SecretEntries` results to the store's error model. A `NotFound` store error becomes an
 * empty optional, and any other store error becomes `Keyring` carrying the entry name.
 * `decode_stored_key` turns key bytes into a `core::crypto::Key`. The entry names given here
 * ("cmk-" + id, "tokens-" + id, "cmk", "tokens") only label errors; the lookup itself goes through
 * the matching `SecretEntries` method, which builds its own name.
 */
#include "store/profile_secrets.h"

namespace ormavel::daemon::store {
namespace {

using Kind = CredentialError::Kind;

std::expected<std::optional<core::crypto::Key>, StateError> decode_loaded_key(
    const std::string& entry, SecretEntries::Result<SecretEntries::Bytes> loaded) {
  if (loaded) return decode_stored_key(entry, std::move(*loaded));
  // A missing entry goes through the same decoder with no bytes, and the decoder returns none.
  if (loaded.error().kind() == Kind::NotFound) return decode_stored_key(entry, std::nullopt);
  return std::unexpected(StateError{StateError::Keyring{entry, loaded.error()}});
}

std::expected<std::optional<TokenPair>, StateError> loaded_tokens(const std::string& entry,
                                                                  SecretEntries::Result<TokenPair> loaded) {
  if (loaded) return std::optional<TokenPair>(std::move(*loaded));
  if (loaded.error().kind() == Kind::NotFound) return std::optional<TokenPair>();
  return std::unexpected(StateError{StateError::Keyring{entry, loaded.error()}});
}

}  // namespace

std::expected<std::optional<core::crypto::Key>, StateError> decode_stored_key(
    const std::string& entry, const std::optional<SecretEntries::Bytes>& bytes) {
  if (!bytes) return std::optional<core::crypto::Key>();
  // Any byte count that `Key::from_bytes` rejects is reported with the count actually read, so a
  // short or long entry shows its size.
  if (auto key = core::crypto::Key::from_bytes(*bytes)) return key;
  return std::unexpected(StateError{StateError::KeyLength{entry, bytes->size()}});
}

std::expected<std::optional<core::crypto::Key>, StateError> load_subscriber_master_key(SecretEntries& store,
                                                                                       std::string_view id) {
  return decode_loaded_key("cmk-" + std::string(id), store.load_subscriber_cmk(id));
}

std::expected<void, std::string> store_subscriber_master_key(SecretEntries& store, std::string_view id,
                                                             const core::crypto::Key& key) {
  auto stored = store.store_subscriber_cmk(id, key.bytes());
  // The `CredentialError` is flattened to its message text, which callers such as the migration
  // wrap in their own `Migration` error.
  if (!stored) return std::unexpected(stored.error().message());
  return {};
}

std::expected<std::optional<TokenPair>, StateError> load_profile_tokens(SecretEntries& store, std::string_view id) {
  return loaded_tokens("tokens-" + std::string(id), store.load_subscriber_tokens(id));
}

std::expected<void, CredentialError> delete_profile_tokens(SecretEntries& store, std::string_view id) {
  return store.delete_subscriber_tokens(id);
}

std::expected<std::optional<core::crypto::Key>, StateError> load_legacy_master_key(SecretEntries& store) {
  return decode_loaded_key("cmk", store.load_cmk());
}

std::expected<void, CredentialError> delete_legacy_master_key(SecretEntries& store) { return store.delete_cmk(); }

std::expected<std::optional<TokenPair>, StateError> load_legacy_tokens(SecretEntries& store) {
  return loaded_tokens("tokens", store.load_tokens());
}

std::expected<void, CredentialError> delete_legacy_tokens(SecretEntries& store) { return store.delete_tokens(); }

}  // namespace ormavel::daemon::store
