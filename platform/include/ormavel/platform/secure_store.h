// The secure store: the operating system's credential store, holding secrets
// as generic credentials that are written, read and deleted by target name.
//
// A secret is text (valid UTF-8). The limits of the Windows credential store
// (user 513 bytes, target 32767, comment 256, secret 2560 bytes of UTF-16) are
// enforced here for every backend, so a credential that one platform refuses
// is refused everywhere.
//
// Linux: the Secret Service on the session bus (through libsecret), the target
// name being the item's "target" attribute; there is no plaintext fallback.
// Windows: Credential Manager generic credentials (CRED_PERSIST_ENTERPRISE),
// the secret as UTF-16 little-endian code units.
//
// Every operation blocks the calling thread until the credential store has
// answered. A store keeps no state and no cache; it is safe to use from
// several threads, and the last write to a credential wins.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ormavel::platform {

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

// One credential: its identity and the labels a person sees beside it in the
// system's credential manager.
struct Credential {
  std::string target;  // the identity; reads and deletes find the credential by it
  std::string user;
  std::string comment;
};

enum class SecureStoreOperation { Write, Read, Delete };

class SecureStore {
 public:
  template <class T>
  using Result = std::expected<T, CredentialError>;

  virtual ~SecureStore() = default;
  SecureStore(const SecureStore&) = delete;
  SecureStore& operator=(const SecureStore&) = delete;

  // Creates or replaces the credential whole; a failed write leaves the earlier secret.
  [[nodiscard]] Result<void> write(const Credential& credential, std::string_view secret);
  // The secret as stored; `NotFound` when there is no such credential.
  [[nodiscard]] Result<std::string> read(const Credential& credential);
  // Deletes the credential; a missing one is success.
  [[nodiscard]] Result<void> remove(const Credential& credential);

  // Every failure of a write or delete is `StoreError`, of a read
  // `RetrieveError`; a name beyond the limits fails with `StoreError` whatever
  // the operation.

 protected:
  SecureStore() = default;

  // A backend failure is the text that `StoreError` or `RetrieveError` carries.
  using Failure = std::string;

  // Creates or replaces the credential with the secret (valid UTF-8, within the limits).
  [[nodiscard]] virtual std::expected<void, Failure> write_credential(const Credential& credential,
                                                                      std::string_view secret) = 0;
  // The stored secret as it is, or none when there is no such credential.
  [[nodiscard]] virtual std::expected<std::optional<std::string>, Failure> read_credential(std::string_view target) = 0;
  // Removes the credential; a missing one is success.
  [[nodiscard]] virtual std::expected<void, Failure> delete_credential(std::string_view target) = 0;
  // Runs first in every operation; an error it returns ends the operation.
  virtual std::optional<CredentialError> before_operation(SecureStoreOperation, const Credential&) {
    return std::nullopt;
  }

 private:
  Result<void> check_limits(const Credential& credential) const;
};

// The platform's credential store.
std::unique_ptr<SecureStore> open_secure_store();

}  // namespace ormavel::platform
