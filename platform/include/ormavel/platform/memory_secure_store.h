// A secure store that keeps its entries in memory, for tests of the layers
// above: the same entry names, encodings and limits as the real store, plus
// failures on chosen operations and a count of calls. Thread-safe.
#pragma once

#include <array>
#include <map>
#include <mutex>

#include "ormavel/platform/secure_store.h"

namespace ormavel::platform {

class MemorySecureStore final : public SecureStore {
 public:
  explicit MemorySecureStore(std::string service_name = "memory.ormavel.test");

  // Every later call of `operation` fails with `error`, until `clear_failure`.
  void fail(SecureStoreOperation operation, CredentialError error);
  void clear_failure(SecureStoreOperation operation);
  // How often `operation` was called, failed calls included.
  int calls(SecureStoreOperation operation) const;

  // The stored text of an entry ("cmk", "tokens-<profile>" …), as a backend holds it.
  std::optional<std::string> stored_value(std::string_view entry) const;
  // Puts any text into an entry, bypassing the encodings (a damaged entry).
  void put_stored_value(std::string_view entry, std::string value);
  std::size_t entry_count() const;

 protected:
  std::expected<void, Failure> write_credential(const Credential& credential, std::string_view value) override;
  std::expected<std::optional<std::string>, Failure> read_credential(const Credential& credential) override;
  std::expected<void, Failure> delete_credential(const Credential& credential) override;
  std::optional<CredentialError> before_operation(SecureStoreOperation operation) override;

 private:
  static constexpr std::size_t kOperations = 12;

  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> entries_;  // by target name
  std::array<std::optional<CredentialError>, kOperations> failures_{};
  std::array<int, kOperations> calls_{};
};

}  // namespace ormavel::platform
