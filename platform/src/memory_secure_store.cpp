#include "ormavel/platform/memory_secure_store.h"

namespace ormavel::platform {

MemorySecureStore::MemorySecureStore(std::string service_name) : SecureStore(std::move(service_name)) {}

void MemorySecureStore::fail(SecureStoreOperation operation, CredentialError error) {
  std::lock_guard lock(mutex_);
  failures_[static_cast<std::size_t>(operation)] = std::move(error);
}

void MemorySecureStore::clear_failure(SecureStoreOperation operation) {
  std::lock_guard lock(mutex_);
  failures_[static_cast<std::size_t>(operation)].reset();
}

int MemorySecureStore::calls(SecureStoreOperation operation) const {
  std::lock_guard lock(mutex_);
  return calls_[static_cast<std::size_t>(operation)];
}

std::optional<std::string> MemorySecureStore::stored_value(std::string_view entry) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(target_name(entry));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void MemorySecureStore::put_stored_value(std::string_view entry, std::string value) {
  std::lock_guard lock(mutex_);
  entries_[target_name(entry)] = std::move(value);
}

std::size_t MemorySecureStore::entry_count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::expected<void, SecureStore::Failure> MemorySecureStore::write_credential(const Credential& credential,
                                                                              std::string_view value) {
  std::lock_guard lock(mutex_);
  entries_[credential.target] = std::string(value);
  return {};
}

std::expected<std::optional<std::string>, SecureStore::Failure> MemorySecureStore::read_credential(
    const Credential& credential) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(credential.target);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::expected<void, SecureStore::Failure> MemorySecureStore::delete_credential(const Credential& credential) {
  std::lock_guard lock(mutex_);
  entries_.erase(credential.target);
  return {};
}

std::optional<CredentialError> MemorySecureStore::before_operation(SecureStoreOperation operation) {
  std::lock_guard lock(mutex_);
  const auto index = static_cast<std::size_t>(operation);
  ++calls_[index];
  return failures_[index];
}

}  // namespace ormavel::platform
