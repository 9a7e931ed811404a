/*
 * Keeps secrets in an in-memory map keyed by target, with every member guarded by one mutex.
 * before_operation records each call and returns the error of a matching failure rule; callers add
 * rules with fail, drop them with clear_failures and count calls with calls. The write, read and
 * delete methods act only on the map and never return an error.
 */
#include "ormavel/platform/memory_secure_store.h"

namespace ormavel::platform {

void MemorySecureStore::fail(SecureStoreOperation operation, std::string target_prefix, CredentialError error) {
  std::lock_guard lock(mutex_);
  failures_.push_back({operation, std::move(target_prefix), std::move(error)});
}

void MemorySecureStore::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

// Counts recorded calls of one operation whose target starts with the prefix; an empty prefix
// counts every call of that operation.
int MemorySecureStore::calls(SecureStoreOperation operation, std::string_view target_prefix) const {
  std::lock_guard lock(mutex_);
  int count = 0;
  for (const Call& call : calls_) {
    if (call.operation == operation && call.target.starts_with(target_prefix)) ++count;
  }
  return count;
}

std::optional<std::string> MemorySecureStore::stored_secret(std::string_view target) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(target);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void MemorySecureStore::put_stored_secret(std::string target, std::string secret) {
  std::lock_guard lock(mutex_);
  entries_[std::move(target)] = std::move(secret);
}

std::size_t MemorySecureStore::entry_count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::expected<void, SecureStore::Failure> MemorySecureStore::write_credential(const Credential& credential,
                                                                              std::string_view secret) {
  std::lock_guard lock(mutex_);
  entries_[credential.target] = std::string(secret);
  return {};
}

std::expected<std::optional<std::string>, SecureStore::Failure> MemorySecureStore::read_credential(
    std::string_view target) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(target);
  // A missing target is not an error: the result holds an empty optional.
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::expected<void, SecureStore::Failure> MemorySecureStore::delete_credential(std::string_view target) {
  std::lock_guard lock(mutex_);
  // Deleting a target that is not there also succeeds.
  if (auto it = entries_.find(target); it != entries_.end()) entries_.erase(it);
  return {};
}

std::optional<CredentialError> MemorySecureStore::before_operation(SecureStoreOperation operation,
                                                                   const Credential& credential) {
  std::lock_guard lock(mutex_);
  calls_.push_back({operation, credential.target});
  // Rules are searched newest first, so a later fail call for an overlapping prefix wins over an
  // earlier one. The call is recorded even when a rule makes it fail.
  for (auto rule = failures_.rbegin(); rule != failures_.rend(); ++rule) {
    if (rule->operation == operation && credential.target.starts_with(rule->target_prefix)) return rule->error;
  }
  return std::nullopt;
}

}  // namespace ormavel::platform
