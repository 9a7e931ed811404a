// The daemon's entries in the secure store: the sign-in token pairs and the
// client master keys, under fixed entry names.
//
// Every entry is one credential whose target name is "<entry>.<service>", its
// user the entry name. Values are stored as text: a key as padded standard
// Base64, a token pair as the compact JSON object
// {"access_token":…,"refresh_token":…}.
//
// Holds the store and its service name only, no cache; safe to use from
// several threads, and the last write to an entry wins.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ormavel/platform/secure_store.h"

namespace ormavel::daemon::store {

using platform::CredentialError;

inline constexpr std::string_view kDefaultKeyringService = "example.ormavel.client";

// ORMAVEL_KEYRING_SERVICE when it is set, valid UTF-8 and not empty (used as
// it is, not trimmed); otherwise kDefaultKeyringService. Read on every call.
std::string keyring_service_name();

struct TokenPair {
  std::string access_token;
  std::string refresh_token;

  bool operator==(const TokenPair&) const = default;
};

class SecretEntries {
 public:
  using Bytes = std::vector<std::uint8_t>;
  template <class T>
  using Result = std::expected<T, CredentialError>;

  SecretEntries(std::shared_ptr<platform::SecureStore> store, std::string service_name)
      : store_(std::move(store)), service_name_(std::move(service_name)) {}

  const std::string& service_name() const { return service_name_; }
  // "<entry>.<service>".
  std::string target_name(std::string_view entry) const;

  // Entry `cmk`: the legacy master key.
  [[nodiscard]] Result<void> store_cmk(std::span<const std::uint8_t> key);
  [[nodiscard]] Result<Bytes> load_cmk();
  [[nodiscard]] Result<void> delete_cmk();

  // Entry "cmk-" + profile key: a profile's master key. A loaded key has
  // whatever length was stored; checking it is the caller's business.
  [[nodiscard]] Result<void> store_subscriber_cmk(std::string_view profile_key, std::span<const std::uint8_t> key);
  [[nodiscard]] Result<Bytes> load_subscriber_cmk(std::string_view profile_key);
  [[nodiscard]] Result<void> delete_subscriber_cmk(std::string_view profile_key);

  // Entry "tokens-" + profile key: a profile's token pair.
  [[nodiscard]] Result<void> store_subscriber_tokens(std::string_view profile_key, std::string_view access_token,
                                                     std::string_view refresh_token);
  [[nodiscard]] Result<TokenPair> load_subscriber_tokens(std::string_view profile_key);
  [[nodiscard]] Result<void> delete_subscriber_tokens(std::string_view profile_key);

  // Entry `tokens`: the legacy token pair.
  [[nodiscard]] Result<void> store_tokens(std::string_view access_token, std::string_view refresh_token);
  [[nodiscard]] Result<TokenPair> load_tokens();
  [[nodiscard]] Result<void> delete_tokens();

  // Loads fail with `NotFound` for a missing entry; deletes of a missing entry
  // succeed. Stores replace an entry whole; a failed store leaves the earlier
  // value. Every failure of a store or delete is `StoreError`, of a load
  // `RetrieveError`, and a damaged value never shows in an error's text.

 private:
  platform::Credential credential(std::string_view entry) const;
  Result<void> store_key(std::string_view entry, std::span<const std::uint8_t> key);
  Result<Bytes> load_key(std::string_view entry);
  Result<void> store_pair(std::string_view entry, std::string_view access, std::string_view refresh);
  Result<TokenPair> load_pair(std::string_view entry);
  Result<void> delete_entry(std::string_view entry);

  std::shared_ptr<platform::SecureStore> store_;
  std::string service_name_;
};

}  // namespace ormavel::daemon::store
