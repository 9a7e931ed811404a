// The daemon's one shared state object. `AppState` is a cheap handle: every
// copy shares the same fields, so route handlers and background tasks each
// hold their own copy. Fields are guarded one by one (ranked read-write locks
// for the stores, atomics for the flags, short ranked locks for the small
// cells); the transition lock serialises sign-in changes, profile switches,
// operation starts and the other transitions. Every lock has a rank
// (state/lock_rank.h): auth sync, key, transition, token refresh, the stores,
// the cells; debug builds abort on a wrong order.
//
// Users go through the member functions, which take the locks they need in
// that order; no caller outside the state names a lock. Every member function
// may be called from any thread. Functions that take the transition lock say
// so and must not be called while holding it; those that REQUIRE it held say
// so, and debug builds abort when it is not. Changes are announced only once
// the state's locks are released: an announcement made while the thread holds
// the transition lock is sent when that lock is given back.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ormavel/core/api/auth_wire.h"
#include "ormavel/core/api/client.h"
#include "ormavel/core/api/device_context.h"
#include "ormavel/core/clock.h"
#include "ormavel/core/config/config.h"
#include "ormavel/core/crypto/key.h"
#include "ormavel/core/http/client.h"
#include "keys/key_store_error.h"
#include "store/secret_entries.h"
#include "state/lock_rank.h"
#include "store/activities.h"
#include "store/backup_sets.h"
#include "store/cells.h"
#include "store/credentials.h"
#include "store/guide.h"
#include "store/settings.h"
#include "store/state_error.h"

namespace ormavel::daemon::state {

using store::ActivityRecord;
using store::ActivityType;
using store::BackupSetData;
using store::ClearCredentialsError;
using store::CredentialsPersistError;
using store::DaemonSettings;
using store::GuideRecord;
using store::GuideUpdateError;
using store::OperationGateError;
using store::ProfileActivationError;
using store::StateError;
using MasterKey = core::crypto::Key;

// The one-byte kinds announced after changes of the state.
enum class StateChange : std::uint8_t { Account = 0, Status = 1, Activities = 2, BackupSets = 3, Policies = 4 };

// Announces changes. Nothing in the daemon listens; tests subscribe to see
// which kinds were sent and in which order. Subscribers run on the sending
// thread, outside every lock of the state and of the broadcast. Thread-safe.
class ChangeBroadcast {
 public:
  using Subscriber = std::function<void(StateChange)>;
  void send(StateChange change) const;
  void subscribe(Subscriber subscriber);

 private:
  mutable RankedMutex<LockRank::ChangeSubscribers> mutex_;
  std::vector<std::shared_ptr<const Subscriber>> subscribers_;
};

struct AccountSummary {
  std::string user_id{};
  std::string user_email{};
  std::string user_name{};
  std::string subscriber_type{};
  std::string subscriber_id{};
  std::string subscriber_name{};
  std::optional<std::string> organization_id{};
  std::optional<std::string> organization_name{};
  std::optional<std::uint32_t> retention_days_min{};
  std::optional<std::uint32_t> retention_days_max{};
  std::uint64_t quota_bytes = 0;
  std::uint64_t used_bytes = 0;
  bool operator==(const AccountSummary&) const = default;
};

// A token pair the service handed out for an approved device sign-in.
struct ApprovedSignIn {
  std::string access_token;
  std::string refresh_token;
  std::string device_id;
  std::optional<core::api::User> user;
};

// The device-code sign-in waiting for the user; the sign-in subsystem owns
// what it holds beyond the code and the expiry.
struct PendingDeviceAuth {
  std::string device_code;
  core::Clock::SteadyTime expires_at;
  // An approval that came while an operation ran, installed once it ends.
  std::optional<ApprovedSignIn> approved{};
};

// What a poll finds of the pending sign-in (an expired one is dropped first).
struct PendingLookup {
  enum class Kind : std::uint8_t { None, Matches, OtherCode };
  Kind kind = Kind::None;
  std::optional<ApprovedSignIn> approved{};
};

// The stored sign-in as the poll answers it once no sign-in is pending.
struct SignedInView {
  std::optional<std::string> access_token;
  std::optional<std::string> device_id;
  AccountSummary account;
};

// What the binding check holds on to across its request.
struct BindingSnapshot {
  std::string profile;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
};

enum class RefreshStore : std::uint8_t { Stored, Stale, PersistFailed };

// The running operation's progress record.
struct OperationStatus {
  std::string operation_type;  // "backup" or "restore"
  std::optional<std::string> backup_set_name{};
  float progress = 0;
  std::optional<std::string> current_file{};
  std::uint64_t files_processed = 0;
  std::uint64_t files_total = 0;
  std::uint64_t bytes_processed = 0;
  std::uint64_t bytes_total = 0;
  float speed_mbps = 0;
  std::optional<std::uint64_t> eta_seconds{};
  bool operator==(const OperationStatus&) const = default;
};

enum class GuideMilestone : std::uint8_t { RecoveryPhraseExported = 0, RestoreTried = 1 };

// The error of the key resolution: the key store's error.
using MasterKeyError = keys::KeyStoreError;

// What the status record is built from, read in one pass (see `status_snapshot`).
struct StatusSnapshot {
  bool authenticated = false;
  std::optional<AccountSummary> account_summary{};
  std::optional<OperationStatus> current_operation{};
  bool access_token_held = false;
  bool refresh_token_held = false;
  // The greatest `last_backup` text of the plans.
  std::optional<std::string> last_backup{};
  bool reauth_required = false;
  std::optional<std::string> state_error{};
};

// Why entering update mode was refused.
struct UpdateRefusal {
  enum class Kind : std::uint8_t { OperationRunning = 0, SignInPending = 1, CredentialsNotSaved = 2 };
  Kind kind = Kind::OperationRunning;
  std::optional<CredentialsPersistError> credentials{};  // with CredentialsNotSaved
};

// Seams of the state towards the machine, for tests.
struct StateOptions {
  // Opens the secure store's entries for one call. Default: the platform's store
  // under `store::keyring_service_name()` at the time of the call.
  std::function<std::shared_ptr<store::SecretEntries>()> open_secure_store;
  // Time of activity records. Default: the system clock.
  core::Clock* clock = nullptr;
  // Transport of the cloud client built at start-up (tests: a CA file).
  core::http::ClientOptions http;
  // Writes the profile activation's files. Default: the store's atomic write.
  store::StoreFileWriter write_store_file = store::save_store_text;
  // Called each time a signed-in cloud client is built (tests count them).
  std::function<void()> client_built;
};

struct StateFields {
  core::config::Config config;
  core::http::Client client;
  Guarded<bool, LockRank::Authenticated> authenticated;
  std::atomic<bool> verified{false};
  std::atomic<bool> reauth_required{false};
  // profile_dir, run_queue and the state error.
  store::StateCells cells;
  Guarded<std::optional<AccountSummary>, LockRank::AccountSummary> account_summary;
  core::api::RefreshLock refresh_lock = std::make_shared<core::RankedMutex>(rank_of(LockRank::Refresh));
  Guarded<std::optional<PendingDeviceAuth>, LockRank::PendingDeviceAuth> pending_device_auth;
  core::api::SharedTokenCell access_token_cell =
      std::make_shared<core::api::TokenCell>(std::nullopt, rank_of(LockRank::AccessToken));
  core::api::SharedTokenCell refresh_token_cell =
      std::make_shared<core::api::TokenCell>(std::nullopt, rank_of(LockRank::RefreshToken));
  Guarded<std::optional<std::string>, LockRank::DeviceId> device_id;
  Guarded<std::uint16_t, LockRank::ApiPort> api_port;
  Guarded<std::vector<BackupSetData>, LockRank::BackupSets> backup_sets;
  Guarded<DaemonSettings, LockRank::Settings> settings;
  Guarded<std::optional<OperationStatus>, LockRank::CurrentOperation> current_operation;
  Guarded<std::vector<ActivityRecord>, LockRank::Activities> activities;
  Guarded<GuideRecord, LockRank::Guide> guide;
  std::atomic<bool> cancel_requested{false};
  Guarded<std::optional<MasterKey>, LockRank::MasterKey> master_key;
  std::string local_api_token;
  ChangeBroadcast state_changes;
  Guarded<std::uint64_t, LockRank::PolicyCursor> policy_cursor;
  std::atomic<bool> legacy_migration_pending{false};
  RankedMutex<LockRank::Transition> transition_lock;
  // Announced while the transition lock was held; sent once it is released.
  // Guarded by the transition lock.
  std::vector<StateChange> deferred_changes;
  mutable RankedSharedMutex<LockRank::CredentialsDigest> last_credentials_digest_mutex;
  std::optional<store::CredentialsDigest> last_credentials_digest;
  RankedMutex<LockRank::AuthSync> auth_sync_lock;
  std::atomic<bool> update_installing{false};
  std::atomic<bool> binding_checked{false};
  RankedMutex<LockRank::Key> key_lock;
  std::atomic<bool> keys_escrowed{false};
  // The profile whose sign-in the token and device-id cells hold; none when
  // they hold a sign-in not yet bound to a profile (or nothing).
  mutable RankedMutex<LockRank::TokenProfile> token_profile_mutex;
  std::optional<std::string> token_profile;

  StateOptions options;
  // Detached tasks still running (the deferred credentials persistence),
  // and how many of them carry a backup run or a restore.
  RankedMutex<LockRank::BackgroundTasks> tasks_mutex;
  std::condition_variable_any tasks_done;
  int tasks_running = 0;
  int operation_tasks = 0;
};

// The held transition lock (see `AppState::lock_transitions`). Releasing it
// sends the changes announced while it was held. Used on the thread that took
// it; movable, not copyable.
class TransitionGuard {
 public:
  TransitionGuard(TransitionGuard&& other) noexcept;
  TransitionGuard& operator=(TransitionGuard&&) = delete;
  ~TransitionGuard();

  bool owns_lock() const { return fields_ != nullptr; }
  // Gives the lock back, then sends what was announced meanwhile.
  void unlock();

 private:
  friend class AppState;
  explicit TransitionGuard(StateFields& fields);
  StateFields* fields_;
  const StateFields* outer_holder_;
};

using AuthSyncGuard = std::unique_lock<RankedMutex<LockRank::AuthSync>>;

class AppState {
 public:
  // --- Construction ---------------------------------------------------------

  // Builds the state from the configuration: chooses the sign-in to resume,
  // loads its tokens and the stores of its profile, the settings and the
  // local API token (created when missing). The first failure is returned;
  // nothing but the token file is ever written.
  static std::expected<AppState, StateError> create(const core::config::Config& config,
                                                    StateOptions options = {});
  static std::expected<std::filesystem::path, core::IoError> data_dir_path(const core::config::Config& config);

  const core::config::Config& config() const { return fields_->config; }
  // The key the desktop program presents to the local API.
  const std::string& local_api_token() const { return fields_->local_api_token; }
  // The secure store for one call.
  std::shared_ptr<store::SecretEntries> secure_store() const;
  // Subscribes to the announcements of changes.
  void subscribe_changes(ChangeBroadcast::Subscriber subscriber) const;

  // --- Small cells: never block on anything but their own short lock -------

  std::optional<std::string> state_error() const;
  void set_state_error(const CredentialsPersistError& error) const;
  void set_state_error(const StateError& error) const;
  void clear_state_error() const;
  std::optional<std::string> active_profile_dir() const;
  void clear_run_queue() const;
  void enqueue_run(std::string id) const;
  std::optional<std::string> next_queued_run(const std::optional<std::string>& profile) const;
  void replace_run_queue(std::optional<std::string> owner, std::vector<std::string> ids) const;

  // --- Sign-in --------------------------------------------------------------

  // Which profile the sign-in in the token cells belongs to.
  std::optional<std::string> token_profile() const;
  void set_token_profile(std::optional<std::string> profile) const;
  // Whether either token cell holds a token; each cell is read and released
  // before the next.
  bool holds_tokens() const;
  // The port the local API is bound to (the configured one until start-up binds).
  std::uint16_t api_port() const;
  void set_api_port(std::uint16_t port) const;

  // --- Auth-state sync and update mode ---------------------------------------

  // Waits for and returns the auth-sync lock, which keeps auth-state syncs
  // one after another. Taken before every other lock of the state.
  AuthSyncGuard lock_auth_sync() const;
  // The flag the UI-token check reads; it may be read without any lock.
  const std::atomic<bool>& update_installing_flag() const { return fields_->update_installing; }
  bool update_installing() const { return fields_->update_installing.load(); }
  // Holding the auth-sync lock and then the transition lock: drops an expired
  // pending sign-in; refuses while an operation runs, then while a sign-in is
  // pending; saves a held sign-in (its failure refuses with the error); then
  // raises the update flag. A refusal leaves the flag as it was.
  std::expected<void, UpdateRefusal> enter_update_mode() const;
  // Lowers the update flag.
  void leave_update_mode() const;

  // --- Transitions and the operation gate ----------------------------------

  // Waits for the transition lock.
  TransitionGuard lock_transitions() const;
  // Takes the transition lock. Refuses, in this order: an update is being
  // installed; nobody signed in, not verified or no active profile; an
  // operation already runs. On success the record is the current operation.
  // Both store the record with its progress brought into [0, 100] and its
  // speed to a finite value of at least 0 (a value that is not a number: 0).
  std::expected<void, OperationGateError> begin_operation(OperationStatus status) const;
  void set_current_operation(std::optional<OperationStatus> status) const;
  std::optional<OperationStatus> current_operation() const;
  // Sets the totals of the running operation's record, if any, without an
  // announcement; every other field stays.
  void set_operation_totals(std::uint64_t files_total, std::uint64_t bytes_total) const;
  // Empties the slot and starts the deferred credentials persistence on its
  // own thread, which then runs `after` (when given). A fault of the
  // persistence is logged and `after` still runs.
  void end_operation(std::function<void()> after = {}) const;
  // Empties the run queue, asks the running operation to stop and announces Status.
  void cancel_operations() const;
  // Blocks until every detached task of the state has finished (tests, shutdown).
  void wait_for_background_tasks() const;
  // Blocks until every detached task has finished but those of operations,
  // then up to `operation_grace` for those; true when such a task (a backup
  // run or a restore) was running once the others had ended: even when it
  // ended within the grace, its thread may still be unwinding.
  bool wait_for_background_tasks_but_operations(std::chrono::milliseconds operation_grace = {}) const;

  // --- Status ---------------------------------------------------------------

  // Reads only, never the transition lock: `authenticated` (released at
  // once), then the account summary, whose read lock is held while the
  // running operation, the two token cells and the plans are each read and
  // released, then the state error. Cannot fail.
  StatusSnapshot status_snapshot() const;

  // --- Activities: never fail towards the caller ----------------------------

  // The plain forms take the transition lock; the `while_locked` forms
  // REQUIRE it held; `record_skip_replacing_unchanged` neither takes nor
  // needs it.
  using Params = std::vector<std::pair<std::string, std::string>>;
  void record_activity(ActivityType type, std::string message, const Params& params,
                       std::optional<std::string> backup_set_name) const;
  void record_activity_with_code(ActivityType type, std::string message, const Params& params,
                                 std::optional<std::string> backup_set_name,
                                 std::optional<std::string> error_code) const;
  void record_activity_while_locked(ActivityType type, std::string message, const Params& params,
                                    std::optional<std::string> backup_set_name) const;
  void record_activity_while_locked_with_code(ActivityType type, std::string message, const Params& params,
                                              std::optional<std::string> backup_set_name,
                                              std::optional<std::string> error_code) const;
  void record_skip_replacing_unchanged(ActivityType type, std::string message, const Params& params,
                                       std::optional<std::string> backup_set_name) const;
  // The newest `count` records, newest first.
  std::vector<ActivityRecord> newest_activities(std::size_t count) const;

  // --- Settings and guide: written to disk first, in memory after the write --

  DaemonSettings current_settings() const;
  std::string preferred_language() const;
  // Both hold the settings lock across the read, the write and the swap, so
  // concurrent changes apply one after the other and disk and memory end with
  // the same record. `update_settings` applies `change` to a copy of the
  // record in force and returns the record stored. Error: the write's text;
  // memory then keeps the old record.
  std::expected<void, std::string> store_settings(DaemonSettings settings) const;
  std::expected<DaemonSettings, std::string> update_settings(
      const std::function<void(DaemonSettings&)>& change) const;
  // Takes the transition lock.
  std::expected<GuideRecord, GuideUpdateError> update_guide_progress(
      const std::function<void(GuideRecord&)>& change) const;
  void record_guide_milestone(GuideMilestone milestone) const;

  // --- Backup plans -----------------------------------------------------------

  // `persist_backup_sets` REQUIRES the transition lock held; the `_locked`
  // form takes it.
  std::expected<void, std::string> persist_backup_sets() const;
  std::expected<void, std::string> persist_backup_sets_locked() const;

  // --- Credentials ----------------------------------------------------------

  // REQUIRES the transition lock held. Refuses when the token cells belong
  // to another profile than the active one.
  std::expected<void, CredentialsPersistError> persist_credentials() const;

  // --- Master key -------------------------------------------------------------

  // All but `cached_master_key` take the transition lock;
  // `require_master_key` takes the key lock first and may call the cloud.
  std::optional<MasterKey> cached_master_key() const;
  std::expected<std::optional<MasterKey>, std::string> load_active_master_key(const std::string& key_id) const;
  std::expected<void, std::string> install_master_key(const MasterKey& key) const;
  std::expected<MasterKey, MasterKeyError> require_master_key() const;

  // --- Profiles -------------------------------------------------------------

  // `switch_subscriber_profile` REQUIRES the transition lock held;
  // activation takes it.
  std::expected<bool, StateError> switch_subscriber_profile(const std::string& subscriber_type,
                                                            const std::string& subscriber_id) const;
  std::expected<void, ProfileActivationError> activate_subscriber_profile(const std::string& name_space) const;

  // Sign-in (signin_state.cpp). None of these may be called while holding
  // the transition lock or a store lock; those that take the transition lock
  // say so.
  void set_authenticated(bool value) const;
  void begin_pending_sign_in(std::string device_code, core::Clock::SteadyTime expires_at) const;
  PendingLookup find_pending_sign_in(std::string_view device_code) const;
  bool has_pending_sign_in() const;
  // Without a code any pending sign-in goes; with one, only a sign-in of that code.
  void clear_pending_sign_in(std::optional<std::string_view> device_code = std::nullopt) const;
  // Set only while no sign-in is pending, `authenticated` holds and an account is known.
  std::optional<SignedInView> signed_in_view() const;
  // Takes the transition lock. While an operation runs the pair is kept in
  // the pending sign-in of `device_code` and false returned; otherwise the
  // cells take it (belonging to no profile until a sync binds it),
  // `authenticated` drops and the state error is cleared.
  bool install_approved_sign_in(const std::string& device_code, ApprovedSignIn approved) const;
  // Takes the transition lock. The sync's application of a /device/me answer
  // fetched with `token_sent`; true when applied and persisted.
  bool apply_subscriber_context(const core::api::DeviceContextResponse& context, const std::string& token_sent) const;
  // REQUIRES the transition lock held (taken before the refresh lock, which
  // the caller holds across its refresh). Stores a refreshed pair unless the
  // refresh token changed since `refresh_sent`, then persists it.
  RefreshStore store_refreshed_tokens(const std::string& refresh_sent, core::api::RefreshResponse pair) const;
  // Takes the transition lock. Unless the access token changed since
  // `access_sent`: re-authentication required, not verified, not signed in.
  void mark_refresh_refused(const std::optional<std::string>& access_sent) const;
  // Takes the transition lock. Signs the active profile out (logout).
  std::expected<void, ClearCredentialsError> clear_subscriber_credentials() const;
  // Takes the transition lock. None unless verified with an active profile.
  std::optional<BindingSnapshot> binding_snapshot() const;
  // Takes the transition lock. Re-checks `snapshot`, adopts into the plan
  // list under its lock, saves it when anything changed and marks the
  // binding checked. Error: "subscriber_not_verified" or the save's text.
  std::expected<std::size_t, std::string> adopt_backup_sets(
      const BindingSnapshot& snapshot, const std::function<std::size_t(std::vector<BackupSetData>&)>& adopt) const;
  // Reads and changes for the restore-point, guide and key routes
  // (state/route_views.cpp); each takes only the lock of what it touches.
  bool is_authenticated() const;
  bool subscriber_verified() const;
  // A copy of the first plan with `id` (backup_sets read lock).
  std::optional<BackupSetData> backup_set(std::string_view id) const;
  std::vector<BackupSetData> backup_sets_copy() const;
  GuideRecord guide_record() const;
  // REQUIRES the transition lock held. Clears every plan's last manifest
  // hash, then saves the plans with `persist_backup_sets`.
  std::expected<void, std::string> forget_last_manifests() const;

  // Key work (state/key_work.cpp). `lock_keys` waits for key_lock, which the
  // key resolution, the phrase export and the escrow hold across their cloud
  // calls. The other two take the transition lock and must not be called
  // while holding it.
  std::unique_lock<RankedMutex<LockRank::Key>> lock_keys() const;
  // Files every key under "<profile>-key-<its id>"; the first failure ends
  // it. No active profile: "No authenticated subscriber profile".
  std::expected<void, std::string> store_server_keys(std::span<const MasterKey> keys) const;
  // Makes an imported key the profile's key (secure store, then memory),
  // keeping the key held before under its own id, and frees every plan in
  // "needs_recovery_key". Returns the key's id, or the refusal's text.
  std::expected<std::string, std::string> install_imported_key(const MasterKey& key) const;

  // Entry points of a backup run (backup_runs.cpp); each takes only the
  // store lock it names, never across a save.
  // Applies `change` to the first plan with `id`; false when there is none
  // (backup_sets write lock). Saving is the caller's.
  bool change_backup_set(const std::string& id, const std::function<void(BackupSetData&)>& change) const;
  std::optional<std::string> device_id() const;
  // The newest activity recorded for the plan named `name` (activities read lock).
  std::optional<ActivityRecord> newest_activity_of_plan(const std::string& name) const;
  // Stores the token pair the cells hold now, at once, on a detached task
  // (wait_for_background_tasks waits for it): the service spends the old
  // refresh token when it rotates the pair. Never blocks the caller, who may
  // hold the transition lock. A failure is logged and kept as the state error.
  void persist_refreshed_credentials() const;
  // Runs `task` on a detached thread that wait_for_background_tasks waits for.
  void spawn_background_task(std::function<void()> task) const;
  // The same for the body of an admitted backup run or restore.
  void spawn_operation_task(std::function<void()> task) const;

  // Organisation policy (policy_state.cpp).
  // Applies `change` to the plan list under its write lock (never across a
  // cloud request or a save); saving is the caller's.
  void edit_backup_sets(const std::function<void(std::vector<BackupSetData>&)>& change) const;
  std::uint64_t policy_cursor() const;
  // Takes the transition lock. Raises the stored cursor to `cursor` and saves
  // the credentials, unless the access token is no longer `token_sent` or
  // the subscriber is no longer verified. A failed save puts the old cursor back.
  std::expected<void, std::string> commit_policy_cursor(const std::string& token_sent, std::uint64_t cursor) const;
  // Announces that the policy reconcile changed the plans.
  void announce_policies_changed() const;

  // Entry points of the plan routes, the scheduler and the run queue
  // (plan_entries.cpp); each takes only the lock of what it touches.
  // The clock of the state (time of stamps, activities and loops).
  core::Clock& clock() const;
  // The operation gate of `begin_operation`; REQUIRES the transition lock held.
  std::expected<void, OperationGateError> begin_operation_while_locked(OperationStatus status) const;
  // A copy of the first plan for which `match` holds (backup_sets read lock).
  std::optional<BackupSetData> find_backup_set(const std::function<bool(const BackupSetData&)>& match) const;
  // Appends a plan; removes every plan with `id` and returns how many went
  // (backup_sets write lock). Saving is the caller's.
  void append_backup_set(BackupSetData plan) const;
  std::size_t remove_backup_sets(const std::string& id) const;
  // Removes every queued copy of `id`.
  void remove_queued_run(const std::string& id) const;
  // Announces `change` (once the transition lock is released when held).
  void notify(StateChange change) const { announce(change); }

  // --- The fields themselves --------------------------------------------------

  // For the state's own sources and for tests, which set up and inspect the
  // fields directly; every other user goes through the functions above.
  StateFields& fields() const { return *fields_; }

 private:
  explicit AppState(std::shared_ptr<StateFields> fields) : fields_(std::move(fields)) {}
  // Sends `change` now, or when this thread holds the transition lock, once
  // it is released.
  void announce(StateChange change) const;
  // The recording all activity forms end in; takes no transition lock.
  void append_activity(ActivityType type, std::string message, const Params& params,
                       std::optional<std::string> backup_set_name, std::optional<std::string> error_code) const;

  std::shared_ptr<StateFields> fields_;
};

// "2025-03-14T09:26:53.589+00:00": UTC, the fewest of 0, 3, 6 or 9 fraction
// digits that hold the time exactly.
std::string rfc3339_utc(core::Clock::WallTime time);

}  // namespace ormavel::daemon::state
