// A secure store that keeps its credentials in memory, for tests of the layers
// above: the same limits and errors as the real store, plus failures of chosen
// operations and a count of calls. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "ormavel/platform/secure_store.h"

namespace ormavel::platform {

class MemorySecureStore final : public SecureStore {
 public:
  // Every later `operation` on a target that starts with `target_prefix` fails
  // with `error`, until `clear_failures`; the latest matching rule wins.
  void fail(SecureStoreOperation operation, std::string target_prefix, CredentialError error);
  void clear_failures();
  // How often `operation` was called on targets that start with
  // `target_prefix`, failed calls included.
  int calls(SecureStoreOperation operation, std::string_view target_prefix = {}) const;

  // The secret stored under `target`, as a backend holds it.
  std::optional<std::string> stored_secret(std::string_view target) const;
  // Puts any text under `target`, bypassing every check (a damaged credential).
  void put_stored_secret(std::string target, std::string secret);
  std::size_t entry_count() const;

 protected:
  [[nodiscard]] std::expected<void, Failure> write_credential(const Credential& credential,
                                                              std::string_view secret) override;
  [[nodiscard]] std::expected<std::optional<std::string>, Failure> read_credential(std::string_view target) override;
  [[nodiscard]] std::expected<void, Failure> delete_credential(std::string_view target) override;
  std::optional<CredentialError> before_operation(SecureStoreOperation operation,
                                                  const Credential& credential) override;

 private:
  struct FailureRule {
    SecureStoreOperation operation;
    std::string target_prefix;
    CredentialError error;
  };
  struct Call {
    SecureStoreOperation operation;
    std::string target;
  };

  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> entries_;  // by target name
  std::vector<FailureRule> failures_;
  std::vector<Call> calls_;
};

}  // namespace ormavel::platform
