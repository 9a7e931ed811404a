// The active profile's client master key: the copy in memory, its secure-
// store slots (the active slot "<profile>" and one "<profile>-key-<id>" per
// key seen), and the resolution that a backup run relies on.
#include <algorithm>

#include "ormavel/core/api/endpoints.h"
#include "ormavel/core/crypto/keys.h"
#include "ormavel/core/encoding.h"
#include "state/app_state.h"
#include "store/profile_secrets.h"

namespace ormavel::daemon::state {

namespace {
const char* const kNoProfile = "No authenticated subscriber profile";

const char* const kRecoveryKeyUnavailable =
    "Recovery key unavailable. Import your recovery phrase before using existing backups.";

// Uses the same "<profile>-key-<id>" scheme as key_work.cpp, but takes an id that has already been
// computed.
std::string key_slot_by_id(const std::string& profile, const std::string& key_id) {
  return profile + "-key-" + key_id;
}

MasterKeyError failed(std::string text) { return MasterKeyError{MasterKeyError::Kind::Failed, std::move(text)}; }

// Connectivity failures become Unreachable and every other API error becomes Failed, so callers
// can tell a server that cannot be reached from one that refused.
MasterKeyError key_store_error(const core::api::ApiError& error) {
  return MasterKeyError{core::api::is_connectivity_error(error) ? MasterKeyError::Kind::Unreachable
                                                                : MasterKeyError::Kind::Failed,
                        "Could not reach the key store on the server: " + error.message()};
}

// The cloud client signed in with the state's shared token cells.
std::expected<core::api::ApiClient, MasterKeyError> signed_in_client(const AppState& state) {
  auto& f = state.fields();
  // Fails with "Not authenticated" when the access token cell is empty. A missing refresh token is
  // passed on as an empty string.
  auto access = f.access_token_cell->get();
  if (!access) return std::unexpected(failed("Not authenticated"));
  auto client = core::api::new_api_client(f.config.server.api_url);
  if (!client) return std::unexpected(failed(client.error().message()));
  // Hands the client the state's own token cells and refresh lock, plus a listener that persists
  // credentials on a separate task after each refresh.
  return client->with_tokens(*access, f.refresh_token_cell->get().value_or(""))
      .with_shared_auth(f.access_token_cell, f.refresh_token_cell, f.refresh_lock)
      .with_language(state.preferred_language())
      .with_refresh_listener([state] { state.persist_refreshed_credentials(); });
}

std::expected<void, MasterKeyError> escrow(const core::api::ApiClient& client, const MasterKey& key) {
  // Deposits the key bytes, base64-encoded, under the key's own id. Errors from the put go through
  // key_store_error.
  auto put = core::api::put_key(client, core::crypto::cmk_id(key),
                                core::api::KeyDeposit{core::base64_encode(
                                    std::string_view(reinterpret_cast<const char*>(key.bytes().data()), MasterKey::kSize))});
  if (!put) return std::unexpected(key_store_error(put.error()));
  return {};
}

// The key of the plan with the latest restore point, else the last key.
std::size_t choose_server_key(const std::vector<core::api::BackupSet>& plans, const std::vector<MasterKey>& keys) {
  // Pairs each server plan that has both a restore-point time and a key id. Pairs sort by time as
  // strings, so the latest comes last. Example: plans (t2, B) and (t1, A) with keys [A, C]. B is
  // not among the keys, but A is, so the result is index 0. When nothing matches, the result is
  // the last index, so keys must not be empty; require_master_key checks this before the call.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& p : plans) {
    if (p.last_snapshot_at && p.client_master_key_id) pairs.emplace_back(*p.last_snapshot_at, *p.client_master_key_id);
  }
  std::stable_sort(pairs.begin(), pairs.end());
  std::vector<std::string> ids;
  for (const auto& k : keys) ids.push_back(core::crypto::cmk_id(k));
  for (auto pair = pairs.rbegin(); pair != pairs.rend(); ++pair) {
    auto found = std::find(ids.begin(), ids.end(), pair->second);
    if (found != ids.end()) return static_cast<std::size_t>(found - ids.begin());
  }
  return keys.size() - 1;
}

}  // namespace

std::optional<MasterKey> AppState::cached_master_key() const { return fields_->master_key.get(); }

std::expected<std::optional<MasterKey>, std::string> AppState::load_active_master_key(
    const std::string& key_id) const {
  // Returns the cached key when its id matches, otherwise reads that id's slot. No profile, or a
  // slot holding another key, gives an empty result. A store error becomes the error string.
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
  // The loaded key's id is checked again, so a slot holding a different key is never handed out.
  if (*slot && core::crypto::cmk_id(**slot) == key_id) return std::move(*slot);
  return std::optional<MasterKey>();
}

// Writes the id slot, then the active slot, then memory. A failure at either store step leaves
// memory unchanged.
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
  // Holds the key lock for the whole resolution, so two callers cannot each generate and escrow a
  // different new key. Preference order: the cached key; then keys found on the server; then a
  // fresh key, but only when no plan, on the server or locally, already refers to a key.
  std::lock_guard key_guard(fields_->key_lock);
  if (auto cached = cached_master_key()) {
    auto client = signed_in_client(*this);
    if (!client) return std::unexpected(client.error());
    // The cached key is deposited again on every call, so a failed deposit fails the call even
    // though the key is at hand.
    if (auto stored = escrow(*client, *cached); !stored) return std::unexpected(stored.error());
    return std::move(*cached);
  }
  auto client = signed_in_client(*this);
  if (!client) return std::unexpected(client.error());
  auto entries = core::api::list_keys(*client);
  if (!entries) return std::unexpected(key_store_error(entries.error()));
  std::vector<MasterKey> keys;
  for (const auto& entry : *entries) {
    auto bytes = core::base64_decode(entry.key);
    std::optional<MasterKey> key = bytes ? MasterKey::from_bytes(*bytes) : std::nullopt;
    // The decoded bytes are zeroed as soon as the key is built, whether or not they formed a valid
    // key.
    if (bytes) std::fill(bytes->begin(), bytes->end(), std::uint8_t{0});
    if (!key) {
      // One undecodable entry fails the whole call; it is not skipped.
      return std::unexpected(key_store_error(core::api::ApiError::server("The server returned a malformed master key")));
    }
    keys.push_back(std::move(*key));
  }
  auto plans = core::api::list_backup_sets(*client);
  if (!plans) return std::unexpected(key_store_error(plans.error()));

  if (!keys.empty()) {
    MasterKey chosen = keys[choose_server_key(*plans, keys)];
    {
      // The transition lock is taken inside the key lock, in rank order. Every server key is filed
      // under its id before the chosen one becomes active.
      auto transition = lock_transitions();
      auto profile = active_profile_dir();
      if (!profile) return std::unexpected(failed(kNoProfile));
      auto secure = secure_store();
      for (const auto& key : keys) {
        if (auto stored = store::store_subscriber_master_key(*secure, key_slot_by_id(*profile, core::crypto::cmk_id(key)), key);
            !stored) {
          return std::unexpected(failed(stored.error()));
        }
      }
    }
    if (auto installed = install_master_key(chosen); !installed) return std::unexpected(failed(installed.error()));
    return chosen;
  }

  // Backups on the server, or local plans linked to remote sets, need an older key that is not at
  // hand. A new key could not open them, so the call refuses.
  if (std::any_of(plans->begin(), plans->end(), [](const auto& p) { return p.client_master_key_id.has_value(); })) {
    return std::unexpected(failed(kRecoveryKeyUnavailable));
  }
  {
    std::shared_lock lock(fields_->backup_sets.mutex);
    const auto& local = fields_->backup_sets.value;
    if (std::any_of(local.begin(), local.end(), [](const BackupSetData& p) { return p.remote_backup_set_id.has_value(); })) {
      return std::unexpected(failed(kRecoveryKeyUnavailable));
    }
  }
  // The new key is escrowed before it is installed, so it never becomes active locally without a
  // copy on the server.
  MasterKey fresh = core::crypto::generate_key();
  if (auto stored = escrow(*client, fresh); !stored) return std::unexpected(stored.error());
  if (auto installed = install_master_key(fresh); !installed) return std::unexpected(failed(installed.error()));
  return fresh;
}

}  // namespace ormavel::daemon::state
