/*
 * Secure-store entries for a profile's token pair, the global pair and the master-key slots are
 * read and written here, with keyring failures turned into StateError values that name the entry.
 * A NotFound answer loads as an empty optional rather than an error, so callers can tell an
 * unstored entry from a failing keyring.
 */
#include "state/secure_slots.h"

namespace ormavel::daemon::state {

namespace {

using platform::CredentialError;
using store::StateError;

StateError keyring_error(std::string entry, const CredentialError& error) {
  return StateError{StateError::Keyring{std::move(entry), store::CredentialFailure{error.message()}}};
}

// NotFound gives an empty optional; any other credential error becomes a Keyring error naming the
// entry.
std::expected<std::optional<platform::TokenPair>, StateError> optional_pair(
    std::expected<platform::TokenPair, CredentialError> loaded, std::string entry) {
  if (loaded) return std::optional<platform::TokenPair>(std::move(*loaded));
  if (loaded.error().kind() == CredentialError::Kind::NotFound) return std::optional<platform::TokenPair>();
  return std::unexpected(keyring_error(std::move(entry), loaded.error()));
}

}  // namespace

std::expected<std::optional<platform::TokenPair>, StateError> load_profile_tokens(platform::SecureStore& store,
                                                                                 const std::string& profile) {
  return optional_pair(store.load_subscriber_tokens(profile), "tokens-" + profile);
}

std::expected<std::optional<platform::TokenPair>, StateError> load_legacy_tokens(platform::SecureStore& store) {
  return optional_pair(store.load_tokens(), "tokens");
}

std::expected<std::optional<core::crypto::Key>, StateError> load_subscriber_master_key(platform::SecureStore& store,
                                                                                      const std::string& slot) {
  // The entry name is used only in error values.
  std::string entry = "cmk-" + slot;
  auto loaded = store.load_subscriber_cmk(slot);
  if (!loaded) {
    if (loaded.error().kind() == CredentialError::Kind::NotFound) return std::optional<core::crypto::Key>();
    return std::unexpected(keyring_error(std::move(entry), loaded.error()));
  }
  auto key = core::crypto::Key::from_bytes(*loaded);
  // The raw bytes are zeroed whether or not the conversion succeeded. The zeroing does not change
  // the size, so KeyLength still reports the stored length.
  std::fill(loaded->begin(), loaded->end(), std::uint8_t{0});
  if (!key) return std::unexpected(StateError{StateError::KeyLength{std::move(entry), loaded->size()}});
  return key;
}

std::expected<void, std::string> store_subscriber_master_key(platform::SecureStore& store, const std::string& slot,
                                                             const core::crypto::Key& key) {
  auto stored = store.store_subscriber_cmk(slot, key.bytes());
  if (!stored) return std::unexpected(stored.error().message());
  return {};
}

// For example, profile "p" with key id "7" gives "p-key-7".
std::string key_slot_by_id(const std::string& profile, const std::string& key_id) {
  return profile + "-key-" + key_id;
}

}  // namespace ormavel::daemon::state
