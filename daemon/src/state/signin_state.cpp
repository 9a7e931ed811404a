// The sign-in transitions of the shared state: the pending device sign-in,
// the installation of an approved token pair, the sync's application of the
// service's device context and of a refreshed pair, and logout. Each takes
// the transition lock before any store lock and announces its changes after
// releasing it.
#include <mutex>
#include <shared_mutex>

#include "ormavel/core/log_seam.h"
#include "state/app_state.h"
#include "store/profile_secrets.h"

namespace ormavel::daemon::state {

namespace {

// The sync's log lines are written under this target.
constexpr std::string_view kSyncLogTarget = "ormavel_daemon::api::handlers::status";

void warn(std::string_view target, std::string_view message) {
  core::log_line(core::LogLevel::Warn, target, message);
}

AccountSummary summary_of(const core::api::DeviceAccount& account) {
  AccountSummary out;
  out.user_id = account.user_id;
  out.user_email = account.user_email;
  out.user_name = account.user_name;
  out.subscriber_type = account.subscriber_type;
  out.subscriber_id = account.subscriber_id;
  out.subscriber_name = account.subscriber_name;
  out.organization_id = account.organization_id;
  out.organization_name = account.organization_name;
  out.retention_days_min = account.retention_days_min;
  out.retention_days_max = account.retention_days_max;
  out.quota_bytes = account.quota_bytes;
  out.used_bytes = account.used_bytes;
  return out;
}

}  // namespace

void AppState::set_authenticated(bool value) const { fields_->authenticated.set(value); }

// Setting a new pending sign-in replaces any earlier one, including an approved pair parked on it.
void AppState::begin_pending_sign_in(std::string device_code, core::Clock::SteadyTime expires_at) const {
  fields_->pending_device_auth.set(PendingDeviceAuth{std::move(device_code), expires_at});
}

// An expired entry is dropped here under the lock. The result is empty when nothing is pending,
// OtherCode for a different code, and Matches with any pair parked by install_approved_sign_in.
PendingLookup AppState::find_pending_sign_in(std::string_view device_code) const {
  StateFields& f = *fields_;
  std::unique_lock lock(f.pending_device_auth.mutex);
  auto& pending = f.pending_device_auth.value;
  // Expiry is inclusive: at exactly expires_at the entry is already gone.
  if (pending && pending->expires_at <= f.options.clock->steady_now()) pending.reset();
  if (!pending) return {};
  if (pending->device_code != device_code) return {PendingLookup::Kind::OtherCode};
  return {PendingLookup::Kind::Matches, pending->approved};
}

bool AppState::has_pending_sign_in() const { return fields_->pending_device_auth.get().has_value(); }

// Without a code, any pending sign-in is cleared; with one, only the entry with that code is
// cleared.
void AppState::clear_pending_sign_in(std::optional<std::string_view> device_code) const {
  StateFields& f = *fields_;
  std::unique_lock lock(f.pending_device_auth.mutex);
  auto& pending = f.pending_device_auth.value;
  if (pending && (!device_code || pending->device_code == *device_code)) pending.reset();
}

std::optional<SignedInView> AppState::signed_in_view() const {
  StateFields& f = *fields_;
  // There is no view while a sign-in is pending, while unauthenticated, or before an account
  // summary exists.
  if (has_pending_sign_in() || !f.authenticated.get()) return std::nullopt;
  std::shared_lock account(f.account_summary.mutex);
  if (!f.account_summary.value) return std::nullopt;
  SignedInView view{f.access_token_cell->get(), f.device_id.get(), *f.account_summary.value};
  return view;
}

// While an operation runs, the approved pair is parked on the matching pending entry and false is
// returned, so a later lookup can pick it up. Otherwise the pair is installed, and authentication
// waits for apply_subscriber_context.
bool AppState::install_approved_sign_in(const std::string& device_code, ApprovedSignIn approved) const {
  StateFields& f = *fields_;
  auto transition = lock_transitions();
  if (current_operation()) {
    // The running operation keeps the tokens it runs with; the pair waits.
    std::unique_lock lock(f.pending_device_auth.mutex);
    auto& pending = f.pending_device_auth.value;
    if (pending && pending->device_code == device_code) pending->approved = std::move(approved);
    return false;
  }
  {
    std::unique_lock lock(f.pending_device_auth.mutex);
    auto& pending = f.pending_device_auth.value;
    // The parked pair is dropped once installed, so it cannot be installed twice.
    if (pending && pending->device_code == device_code) pending->approved.reset();
  }
  f.access_token_cell->set(std::move(approved.access_token));
  f.refresh_token_cell->set(std::move(approved.refresh_token));
  f.device_id.set(std::move(approved.device_id));
  // Nobody knows yet whose sign-in this is; the sync binds it.
  set_token_profile(std::nullopt);
  f.authenticated.set(false);
  clear_state_error();
  return true;
}

// The context is applied only if the cells still hold the token the request was sent with. It
// switches to the named subscriber's profile, then persists credentials before marking the state
// verified and authenticated. Each failure path leaves authenticated false.
bool AppState::apply_subscriber_context(const core::api::DeviceContextResponse& context,
                                        const std::string& token_sent) const {
  StateFields& f = *fields_;
  const core::api::DeviceAccount account = core::api::device_account(context);
  auto transition = lock_transitions();
  // An empty token cell never equals a sent token, so it counts as stale too.
  if (f.access_token_cell->get() != token_sent) {
    warn(kSyncLogTarget, "Discarding stale /device/me response after auth transition");
    return false;
  }
  auto switched = switch_subscriber_profile(account.subscriber_type, account.subscriber_id);
  if (!switched) {
    f.authenticated.set(false);
    core::log_line(core::LogLevel::Error, kSyncLogTarget,
                   "Subscriber profile could not be loaded: " + switched.error().message());
    set_state_error(switched.error());
    return false;
  }
  if (!*switched) {
    f.authenticated.set(false);
    warn(kSyncLogTarget, "Refusing authenticated state without an authoritative subscriber binding");
    return false;
  }
  // The service has just named the subscriber of the tokens in the cells.
  set_token_profile(active_profile_dir());
  f.account_summary.set(summary_of(account));
  {
    std::unique_lock lock(f.device_id.mutex);
    auto& id = f.device_id.value;
    // An existing device id is kept; the context's id fills it only when none is held and the id
    // is non-empty.
    if (!id && context.device && context.device->id && !context.device->id->empty()) id = *context.device->id;
  }
  if (auto persisted = persist_credentials(); !persisted) {
    core::log_line(core::LogLevel::Error, kSyncLogTarget,
                   "Credentials could not be persisted: " + persisted.error().message());
    set_state_error(persisted.error());
    f.authenticated.set(false);
    return false;
  }
  clear_state_error();
  f.reauth_required.exchange(false);
  f.verified.exchange(true);
  f.authenticated.set(true);
  return true;
}

// The caller must hold the transition lock. The result is Stale when the refresh token changed
// since the request. On a failed persist, the new pair stays in memory and PersistFailed is
// returned.
RefreshStore AppState::store_refreshed_tokens(const std::string& refresh_sent, core::api::RefreshResponse pair) const {
  StateFields& f = *fields_;
  require_held(LockRank::Transition);
  if (f.refresh_token_cell->get() != refresh_sent) {
    warn(kSyncLogTarget, "Discarding stale token refresh after auth transition");
    return RefreshStore::Stale;
  }
  f.access_token_cell->set(std::move(pair.access_token));
  f.refresh_token_cell->set(std::move(pair.refresh_token));
  if (auto persisted = persist_credentials(); !persisted) {
    core::log_line(core::LogLevel::Error, kSyncLogTarget,
                   "Could not persist the refreshed tokens: " + persisted.error().message());
    set_state_error(persisted.error());
    return RefreshStore::PersistFailed;
  }
  return RefreshStore::Stored;
}

// Flags change only when an access token is held and equals the one sent. The tokens themselves
// are left in place.
void AppState::mark_refresh_refused(const std::optional<std::string>& access_sent) const {
  StateFields& f = *fields_;
  auto transition = lock_transitions();
  const auto access = f.access_token_cell->get();
  if (!access || access != access_sent) return;
  warn(kSyncLogTarget, "Stored refresh token was refused; sign-in required (credentials kept)");
  f.reauth_required.exchange(true);
  f.verified.exchange(false);
  f.authenticated.set(false);
}

// The order is profile tokens, legacy tokens, the credentials file, then the profiles file. Memory
// is cleared only after all of these succeed, so an early failure leaves memory intact while
// earlier deletions stay done.
std::expected<void, ClearCredentialsError> AppState::clear_subscriber_credentials() const {
  StateFields& f = *fields_;
  auto transition = lock_transitions();
  if (current_operation()) {
    f.cancel_requested.exchange(true);
    transition.unlock();
    // The Status change is sent after unlocking, so listeners see the cancel request without
    // waiting on the lock.
    f.state_changes.send(StateChange::Status);
    warn(store::kStateLogTarget, "Refusing to clear subscriber credentials while an operation is active");
    return std::unexpected(ClearCredentialsError{ClearCredentialsError::Busy{}});
  }
  const auto profile = active_profile_dir();
  {
    std::unique_lock lock(f.last_credentials_digest_mutex);
    f.last_credentials_digest.reset();
  }
  auto secure = secure_store();
  std::optional<store::ProfilesStore> profiles;
  if (profile) {
    auto loaded = store::load_profiles(f.config);
    if (!loaded) return std::unexpected(ClearCredentialsError{ClearCredentialsError::State{loaded.error()}});
    if (auto deleted = store::delete_profile_tokens(*secure, *profile); !deleted) {
      return std::unexpected(
          ClearCredentialsError{ClearCredentialsError::RemoveEntry{"tokens-" + *profile, deleted.error()}});
    }
    loaded->profiles.erase(*profile);
    // The active marker is cleared only when it named the profile being removed.
    if (loaded->active == profile) loaded->active.reset();
    profiles = std::move(*loaded);
  }
  if (auto deleted = store::delete_legacy_tokens(*secure); !deleted) {
    return std::unexpected(ClearCredentialsError{ClearCredentialsError::RemoveEntry{"tokens", deleted.error()}});
  }
  if (auto removed = store::remove_credentials_file(f.config); !removed) {
    return std::unexpected(
        ClearCredentialsError{ClearCredentialsError::Update{store::kCredentialsLabel, removed.error()}});
  }
  if (profiles) {
    if (auto saved = store::save_profiles(f.config, *profiles); !saved) {
      return std::unexpected(ClearCredentialsError{ClearCredentialsError::Update{store::kProfilesLabel, saved.error()}});
    }
  }

  f.authenticated.set(false);
  f.verified.exchange(false);
  f.reauth_required.exchange(false);
  f.access_token_cell->set(std::nullopt);
  f.refresh_token_cell->set(std::nullopt);
  f.device_id.set(std::nullopt);
  f.account_summary.set(std::nullopt);
  f.policy_cursor.set(0);
  f.backup_sets.set({});
  f.activities.set({});
  f.guide.set(GuideRecord{});
  f.master_key.set(std::nullopt);
  store::set_active_profile_dir(f.cells, std::nullopt);
  set_token_profile(std::nullopt);
  f.legacy_migration_pending.exchange(false);
  f.binding_checked.exchange(false);
  f.keys_escrowed.exchange(false);
  clear_state_error();
  // The changes are sent only after the lock is released.
  transition.unlock();
  f.state_changes.send(StateChange::Account);
  f.state_changes.send(StateChange::Status);
  f.state_changes.send(StateChange::BackupSets);
  f.state_changes.send(StateChange::Activities);
  return {};
}

// This is empty unless the subscriber is verified and a profile is active. The captured tokens let
// adopt_backup_sets detect a transition in between.
std::optional<BindingSnapshot> AppState::binding_snapshot() const {
  StateFields& f = *fields_;
  auto transition = lock_transitions();
  auto profile = active_profile_dir();
  if (!f.verified.load() || !profile) return std::nullopt;
  return BindingSnapshot{std::move(*profile), f.access_token_cell->get(), f.refresh_token_cell->get()};
}

// The adoption is rejected when verification, the active profile or the access token changed since
// the snapshot. The callback returns how many plans it adopted, and the plans are saved only when
// that count exceeds zero. binding_checked is set even for zero adopted, but not when the save
// fails.
std::expected<std::size_t, std::string> AppState::adopt_backup_sets(
    const BindingSnapshot& snapshot, const std::function<std::size_t(std::vector<BackupSetData>&)>& adopt) const {
  StateFields& f = *fields_;
  auto transition = lock_transitions();
  if (!f.verified.load() || active_profile_dir() != snapshot.profile ||
      f.access_token_cell->get() != snapshot.access_token) {
    return std::unexpected(std::string("subscriber_not_verified"));
  }
  std::size_t adopted = 0;
  {
    std::unique_lock plans(f.backup_sets.mutex);
    adopted = adopt(f.backup_sets.value);
  }
  if (adopted > 0) {
    if (auto saved = persist_backup_sets(); !saved) return std::unexpected(saved.error());
  }
  f.binding_checked.exchange(true);
  return adopted;
}

}  // namespace ormavel::daemon::state
