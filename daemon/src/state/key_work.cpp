// The shared state's part of the key work: the key lock, filing fetched keys
// by id, and installing an imported key.
#include "ormavel/core/crypto/keys.h"
#include "state/app_state.h"
#include "store/profile_secrets.h"

namespace ormavel::daemon::state {

namespace {

// One text serves both refusals in install_imported_key: not verified, or an operation running.
const char* const kImportRefused = "Sign in and finish active operations before importing a recovery phrase";

// Each key gets a slot named "<profile>-key-<id>", so several keys of one profile can be kept side
// by side.
std::string slot_by_id(const std::string& profile, const MasterKey& key) {
  return profile + "-key-" + core::crypto::cmk_id(key);
}

}  // namespace

// Key ranks 20, below Transition at 30. A holder of this lock may still take the transition lock,
// but not the other way round.
std::unique_lock<RankedMutex<LockRank::Key>> AppState::lock_keys() const {
  return std::unique_lock<RankedMutex<LockRank::Key>>(fields_->key_lock);
}

std::expected<void, std::string> AppState::store_server_keys(std::span<const MasterKey> keys) const {
  // Files each fetched key under its id slot without making any of them active. It stops at the
  // first failed store, and keys stored before that stay stored.
  auto transition = lock_transitions();
  auto profile = active_profile_dir();
  if (!profile) return std::unexpected(std::string("No authenticated subscriber profile"));
  auto secure = secure_store();
  for (const MasterKey& key : keys) {
    if (auto stored = store::store_subscriber_master_key(*secure, slot_by_id(*profile, key), key); !stored) {
      return stored;
    }
  }
  return {};
}

std::expected<std::string, std::string> AppState::install_imported_key(const MasterKey& key) const {
  StateFields& f = *fields_;
  auto transition = lock_transitions();
  // Both checks run under the transition lock, so no sign-out or operation start can slip in
  // between the check and the install.
  if (!f.verified.load()) return std::unexpected(std::string(kImportRefused));
  if (current_operation()) return std::unexpected(std::string(kImportRefused));
  auto profile = active_profile_dir();
  if (!profile) return std::unexpected(std::string("No subscriber profile"));
  std::string key_id = core::crypto::cmk_id(key);
  auto secure = secure_store();
  // The key being replaced is first filed under its own id slot, so it stays loadable after the
  // active slot is overwritten.
  if (auto previous = cached_master_key()) {
    if (auto kept = store::store_subscriber_master_key(*secure, slot_by_id(*profile, *previous), *previous); !kept) {
      return std::unexpected(std::move(kept.error()));
    }
  }
  if (auto stored = store::store_subscriber_master_key(*secure, *profile + "-key-" + key_id, key); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  // The bare profile slot holds the active key. Memory is updated only after every slot write has
  // succeeded.
  if (auto stored = store::store_subscriber_master_key(*secure, *profile, key); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  f.master_key.set(key);
  bool freed = false;
  {
    std::unique_lock lock(f.backup_sets.mutex);
    for (auto& plan : f.backup_sets.value) {
      // Plans waiting for a key become idle. The list is saved only when at least one plan
      // changed, and a failed save fails the import even though the key is already installed.
      if (plan.status == "needs_recovery_key") {
        plan.status = "idle";
        freed = true;
      }
    }
  }
  if (freed) {
    if (auto saved = persist_backup_sets(); !saved) return std::unexpected(std::move(saved.error()));
  }
  return key_id;
}

}  // namespace ormavel::daemon::state
