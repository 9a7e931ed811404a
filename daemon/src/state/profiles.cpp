// Switching the active subscriber profile (loads first, then replaces the
// stores) and activating a stored profile, which undoes the switch in memory
// when its files cannot be written.
#include "ormavel/core/log_seam.h"
#include "state/app_state.h"
#include "store/profile_secrets.h"
#include "store/layout.h"
#include "store/migration.h"

namespace ormavel::daemon::state {

namespace {

// What activation restores when its files cannot be written.
struct ActivationSnapshot {
  // This is the active profile directory before the switch, empty when none was active.
  std::optional<std::string> profile;
  std::vector<BackupSetData> backup_sets;
  std::vector<ActivityRecord> activities;
  GuideRecord guide;
  std::optional<MasterKey> master_key;
  bool binding_checked = false;
  bool keys_escrowed = false;
  bool legacy_migration_pending = false;
  bool verified = false;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> device_id;
  std::uint64_t policy_cursor = 0;
  // This is the profile the held tokens were bound to, restored through set_token_profile.
  std::optional<std::string> token_profile;
};

}  // namespace

// The method returns false for an empty type or id, or while an operation runs, and true when the
// profile is already active or once it is loaded. Every load and migration happens before the
// first field is replaced, so an error return leaves memory as it was.
std::expected<bool, StateError> AppState::switch_subscriber_profile(const std::string& subscriber_type,
                                                                    const std::string& subscriber_id) const {
  // The caller must already hold the transition lock. activate_subscriber_profile and
  // apply_subscriber_context take it before calling here.
  require_held(LockRank::Transition);
  StateFields& f = *fields_;
  if (subscriber_type.empty() || subscriber_id.empty()) return false;
  std::string key = store::profile_dir_name(subscriber_type, subscriber_id);
  if (active_profile_dir() == key) return true;
  // The switch is refused and the running operation is asked to cancel; the Status announcement
  // lets watchers see the cancel request.
  if (current_operation()) {
    core::log_line(core::LogLevel::Warn, store::kStateLogTarget,
                   "Refusing to switch subscriber profiles while an operation is active");
    f.cancel_requested.exchange(true);
    announce(StateChange::Status);
    return false;
  }
  // Legacy files are moved into the target profile before loading, so the loads below read them.
  const bool migrate = f.legacy_migration_pending.load();
  if (migrate) {
    if (auto moved = store::migrate_legacy_files(f.config, key); !moved) return std::unexpected(moved.error());
  }
  auto plans = store::load_backup_sets(f.config, key);
  if (!plans) return std::unexpected(plans.error());
  auto activities = store::load_activities(f.config, key);
  if (!activities) return std::unexpected(activities.error());
  auto guide = store::load_guide(f.config, key);
  if (!guide) return std::unexpected(guide.error());
  auto secure = secure_store();
  auto master_key = store::load_subscriber_master_key(*secure, key);
  if (!master_key) return std::unexpected(master_key.error());
  // During migration an existing profile key is handed to migrate_legacy_master_key. Without one,
  // the key from migrate_legacy_recovery_phrase becomes the profile's master key.
  if (migrate) {
    if (*master_key) {
      if (auto kept = store::migrate_legacy_master_key(*secure, **master_key); !kept) {
        return std::unexpected(kept.error());
      }
    } else {
      auto legacy = store::migrate_legacy_recovery_phrase(*secure, f.config, key);
      if (!legacy) return std::unexpected(legacy.error());
      *master_key = std::move(*legacy);
    }
  }

  // The pending flag is cleared only here, after every load succeeded, so a failed switch leaves
  // the migration to be retried.
  f.legacy_migration_pending.store(false);
  f.backup_sets.set(std::move(*plans));
  f.activities.set(std::move(*activities));
  f.guide.set(std::move(*guide));
  f.master_key.set(std::move(*master_key));
  // Binding and key escrow have not been checked for the new profile yet, so both flags start
  // false.
  f.binding_checked.store(false);
  f.keys_escrowed.store(false);
  store::set_active_profile_dir(f.cells, key);
  // The switch follows the subscriber of the sign-in held in the cells.
  set_token_profile(key);
  // The announcements are sent only after every field is replaced, so listeners never see a
  // half-switched profile.
  announce(StateChange::BackupSets);
  announce(StateChange::Activities);
  announce(StateChange::Status);
  return true;
}

// The method checks the stored record and its tokens, snapshots the in-memory state, switches
// profiles, then installs the record's tokens, device id and cursor. If the active-profile file
// cannot be written, every field and the active directory go back to the snapshot.
std::expected<void, ProfileActivationError> AppState::activate_subscriber_profile(
    const std::string& name_space) const {
  StateFields& f = *fields_;
  auto transition = lock_transitions();
  auto profiles = store::load_profiles(f.config);
  if (!profiles) return std::unexpected(ProfileActivationError{profiles.error()});
  auto entry = profiles->profiles.find(name_space);
  // A namespace absent from the profiles file gives UnknownProfile.
  if (entry == profiles->profiles.end()) return std::unexpected(ProfileActivationError::UnknownProfile{});
  store::Credentials record = entry->second;
  if (!record.subscriber_type || record.subscriber_type->empty() || !record.subscriber_id ||
      record.subscriber_id->empty()) {
    return std::unexpected(ProfileActivationError::NoBinding{});
  }
  auto secure = secure_store();
  auto tokens = store::load_profile_tokens(*secure, name_space);
  if (!tokens) return std::unexpected(ProfileActivationError{tokens.error()});
  // The secure store answered, but no token pair is stored for this namespace.
  if (!*tokens) return std::unexpected(ProfileActivationError::NotSignedIn{});
  if (f.update_installing.load() || current_operation()) return std::unexpected(ProfileActivationError::Busy{});

  // The transition lock is held from here through the restore, so no other transition can
  // interleave with the snapshot and rollback.
  ActivationSnapshot before;
  before.profile = active_profile_dir();
  {
    std::shared_lock plans(f.backup_sets.mutex);
    std::shared_lock activities(f.activities.mutex);
    std::shared_lock guide(f.guide.mutex);
    std::shared_lock key(f.master_key.mutex);
    before.backup_sets = f.backup_sets.value;
    before.activities = f.activities.value;
    before.guide = f.guide.value;
    before.master_key = f.master_key.value;
    before.access_token = f.access_token_cell->get();
    before.refresh_token = f.refresh_token_cell->get();
    std::shared_lock device(f.device_id.mutex);
    before.device_id = f.device_id.value;
    std::shared_lock cursor(f.policy_cursor.mutex);
    before.policy_cursor = f.policy_cursor.value;
  }
  before.binding_checked = f.binding_checked.load();
  before.keys_escrowed = f.keys_escrowed.load();
  before.legacy_migration_pending = f.legacy_migration_pending.load();
  before.verified = f.verified.load();
  before.token_profile = token_profile();

  // Empty type or id was ruled out above, so a false result here comes from a running operation.
  auto switched = switch_subscriber_profile(*record.subscriber_type, *record.subscriber_id);
  if (!switched) return std::unexpected(ProfileActivationError{switched.error()});
  if (!*switched) return std::unexpected(ProfileActivationError::Busy{});

  // The installed tokens are the stored profile's and are unconfirmed by the service until the
  // sync verifies them.
  f.verified.store(false);
  f.access_token_cell->set((*tokens)->access_token);
  f.refresh_token_cell->set((*tokens)->refresh_token);
  f.device_id.set(record.device_id);
  f.policy_cursor.set(record.policy_cursor);
  set_token_profile(name_space);

  auto written = store::write_active_profile(f.config, *profiles, name_space, record, f.options.write_store_file);
  if (written) {
    // The transition lock is released before announcing, as the other transitions do.
    transition.unlock();
    announce(StateChange::Account);
    announce(StateChange::Status);
    return {};
  }
  // Every field is restored from the snapshot, including the token profile and the active
  // directory, so memory matches the files that were not rewritten.
  f.backup_sets.set(std::move(before.backup_sets));
  f.activities.set(std::move(before.activities));
  f.guide.set(std::move(before.guide));
  f.master_key.set(std::move(before.master_key));
  f.binding_checked.exchange(before.binding_checked);
  f.keys_escrowed.exchange(before.keys_escrowed);
  f.legacy_migration_pending.exchange(before.legacy_migration_pending);
  f.verified.exchange(before.verified);
  f.access_token_cell->set(std::move(before.access_token));
  f.refresh_token_cell->set(std::move(before.refresh_token));
  f.device_id.set(std::move(before.device_id));
  f.policy_cursor.set(before.policy_cursor);
  set_token_profile(std::move(before.token_profile));
  store::set_active_profile_dir(f.cells, std::move(before.profile));
  announce(StateChange::BackupSets);
  announce(StateChange::Activities);
  announce(StateChange::Status);
  // On failure no Account change is announced, because the account shown is unchanged.
  return std::unexpected(written.error());
}

}  // namespace ormavel::daemon::state
