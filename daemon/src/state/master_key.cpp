// The active profile's client master key: the copy in memory, its secure-
// store slots (the active slot "<profile>" and one "<profile>-key-<id>" per
// key seen); the resolution that a backup run relies on lives in keys/.
#include "keys/resolve.h"
#include "ormavel/core/crypto/keys.h"
#include "state/app_state.h"
#include "store/profile_secrets.h"

namespace ormavel::daemon::state {

namespace {
const char* const kNoProfile = "No authenticated subscriber profile";

std::string key_slot_by_id(const std::string& profile, const std::string& key_id) {
  return profile + "-key-" + key_id;
}

}  // namespace

std::optional<MasterKey> AppState::cached_master_key() const { return fields_->master_key.get(); }

std::expected<std::optional<MasterKey>, std::string> AppState::load_active_master_key(
    const std::string& key_id) const {
  auto transition = lock_transitions();
  {
    std::shared_lock lock(fields_->master_key.mutex);
    const auto& cached = fields_->master_key.value;
    if (cached && core::crypto::cmk_id(*cached) == key_id) return cached;
  }
  auto profile = active_profile_dir();
  if (!profile) return std::optional<MasterKey>();
  auto secure = secure_store();
  auto slot = store::load_subscriber_master_key(*secure, key_slot_by_id(*profile, key_id));
  if (!slot) return std::unexpected(slot.error().message());
  if (*slot && core::crypto::cmk_id(**slot) == key_id) return std::move(*slot);
  return std::optional<MasterKey>();
}

std::expected<void, std::string> AppState::install_master_key(const MasterKey& key) const {
  auto transition = lock_transitions();
  auto profile = active_profile_dir();
  if (!profile) return std::unexpected(std::string(kNoProfile));
  auto secure = secure_store();
  if (auto stored = store::store_subscriber_master_key(*secure, key_slot_by_id(*profile, core::crypto::cmk_id(key)), key);
      !stored) {
    return stored;
  }
  if (auto stored = store::store_subscriber_master_key(*secure, *profile, key); !stored) return stored;
  fields_->master_key.set(key);
  return {};
}

std::expected<MasterKey, MasterKeyError> AppState::require_master_key() const {
  return keys::resolve_master_key(*this);
}

}  // namespace ormavel::daemon::state
