// The secure store: the operating system's credential store, which alone holds
// the sign-in token pairs and the client master keys.
//
// Every entry is one credential whose target name is "<entry>.<service>".
// Values are stored as text: a key as padded standard Base64, a token pair as
// the compact JSON object {"access_token":…,"refresh_token":…}. The limits of
// the Windows credential store (user 513 bytes, target 32767, comment 256,
// value 2560 bytes of UTF-16) are enforced here for every backend, so a value
// that one platform refuses is refused everywhere.
//
// Linux: the Secret Service on the session bus (through libsecret), the target
// name being the item's "target" attribute; there is no plaintext fallback.
//
// Every operation blocks the calling thread until the credential store has
// answered. A store keeps no state but its service name and no cache; it is
// safe to use from several threads, and the last write to an entry wins.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ormavel::platform {

inline constexpr std::string_view kDefaultKeyringService = "example.ormavel.client";

class CredentialError {
 public:
  enum class Kind { StoreError, RetrieveError, NotFound, Unsupported };

  static CredentialError store_error(std::string text) { return {Kind::StoreError, std::move(text)}; }
  static CredentialError retrieve_error(std::string text) { return {Kind::RetrieveError, std::move(text)}; }
  static CredentialError not_found() { return {Kind::NotFound, {}}; }
  static CredentialError unsupported() { return {Kind::Unsupported, {}}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

  // "Failed to store credential: …", "Failed to retrieve credential: …",
  // "Credential not found" or "Platform not supported".
  std::string message() const;
  // The variant's name, with its text in quotes for the two that carry one:
  // StoreError("…").
  std::string debug_text() const;

  bool operator==(const CredentialError&) const = default;

 private:
  CredentialError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

struct TokenPair {
  std::string access_token;
  std::string refresh_token;

  bool operator==(const TokenPair&) const = default;
};

// The operations of the store, in their fixed order.
enum class SecureStoreOperation {
  StoreCmk,
  LoadCmk,
  DeleteCmk,
  StoreSubscriberCmk,
  LoadSubscriberCmk,
  DeleteSubscriberCmk,
  StoreSubscriberTokens,
  LoadSubscriberTokens,
  DeleteSubscriberTokens,
  StoreTokens,
  LoadTokens,
  DeleteTokens,
};

class SecureStore {
 public:
  using Bytes = std::vector<std::uint8_t>;
  template <class T>
  using Result = std::expected<T, CredentialError>;

  virtual ~SecureStore() = default;
  SecureStore(const SecureStore&) = delete;
  SecureStore& operator=(const SecureStore&) = delete;

  const std::string& service_name() const { return service_name_; }

  // Entry `cmk`: the legacy master key.
  Result<void> store_cmk(std::span<const std::uint8_t> key);
  Result<Bytes> load_cmk();
  Result<void> delete_cmk();

  // Entry "cmk-" + profile key: a profile's master key. A loaded key has
  // whatever length was stored; checking it is the caller's business.
  Result<void> store_subscriber_cmk(std::string_view profile_key, std::span<const std::uint8_t> key);
  Result<Bytes> load_subscriber_cmk(std::string_view profile_key);
  Result<void> delete_subscriber_cmk(std::string_view profile_key);

  // Entry "tokens-" + profile key: a profile's token pair.
  Result<void> store_subscriber_tokens(std::string_view profile_key, std::string_view access_token,
                                       std::string_view refresh_token);
  Result<TokenPair> load_subscriber_tokens(std::string_view profile_key);
  Result<void> delete_subscriber_tokens(std::string_view profile_key);

  // Entry `tokens`: the legacy token pair.
  Result<void> store_tokens(std::string_view access_token, std::string_view refresh_token);
  Result<TokenPair> load_tokens();
  Result<void> delete_tokens();

  // Loads fail with `NotFound` for a missing entry; deletes of a missing entry
  // succeed. Stores replace an entry whole; a failed store leaves the earlier
  // value. Every failure of a store or delete is `StoreError`, of a load
  // `RetrieveError`; a name beyond the limits fails with `StoreError` whatever
  // the operation.

 protected:
  explicit SecureStore(std::string service_name) : service_name_(std::move(service_name)) {}

  // One credential as a backend sees it.
  struct Credential {
    std::string target;   // "<entry>.<service>", the credential's identity
    std::string user;     // the entry name
    std::string comment;  // a description for people looking at the store
  };
  // A backend failure is the text that `StoreError` or `RetrieveError` carries.
  using Failure = std::string;

  // Creates or replaces the credential with the value text (valid UTF-8).
  virtual std::expected<void, Failure> write_credential(const Credential& credential, std::string_view value) = 0;
  // The stored value as it is, or none when there is no such credential.
  virtual std::expected<std::optional<std::string>, Failure> read_credential(const Credential& credential) = 0;
  // Removes the credential; a missing one is success.
  virtual std::expected<void, Failure> delete_credential(const Credential& credential) = 0;
  // Runs first in every operation; an error it returns ends the operation.
  virtual std::optional<CredentialError> before_operation(SecureStoreOperation) { return std::nullopt; }

  // "<entry>.<service>".
  std::string target_name(std::string_view entry) const;

 private:
  Result<Credential> open_credential(std::string_view entry) const;
  // `value` is the text to store, or the reason why it could not be encoded.
  Result<void> store_value(SecureStoreOperation op, std::string_view entry, std::expected<std::string, Failure> value);
  Result<std::string> load_value(SecureStoreOperation op, std::string_view entry);
  Result<void> delete_value(SecureStoreOperation op, std::string_view entry);
  Result<void> store_key(SecureStoreOperation op, std::string_view entry, std::span<const std::uint8_t> key);
  Result<Bytes> load_key(SecureStoreOperation op, std::string_view entry);
  Result<void> store_pair(SecureStoreOperation op, std::string_view entry, std::string_view access,
                          std::string_view refresh);
  Result<TokenPair> load_pair(SecureStoreOperation op, std::string_view entry);

  std::string service_name_;
};

// ORMAVEL_KEYRING_SERVICE when it is set, valid UTF-8 and not empty (used as
// it is, not trimmed); otherwise kDefaultKeyringService. Read on every call.
std::string keyring_service_name();

// The platform's credential store under `service_name`.
std::unique_ptr<SecureStore> open_secure_store(std::string service_name);

}  // namespace ormavel::platform
