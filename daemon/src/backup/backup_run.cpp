/*
 * Runs one backup of a plan from start to end. run_backup_set marks the plan running, gets one
 * signed-in client and calls execute_backup, whose result is an outcome, a skip for missing
 * optional policy paths, or a BackupRunError. execute_backup resolves the roots, uses
 * ensure_remote_backup_set to make sure a remote set exists and uses the local master key, and
 * runs the engine while a tracker thread turns progress messages into the state's
 * current-operation record. When something changed, it also writes the local restore-point
 * metadata. run_backup_set then updates and saves the stored plan, records an activity, and ends
 * the operation; only a successful run asks for an auth refresh afterwards.
 */
#include "backup/backup_run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "auth/sync.h"
#include "backup/backup_paths.h"
#include "backup/retention.h"
#include "keys/resolve.h"
#include "ormavel/core/api/endpoints.h"
#include "ormavel/core/api/wire.h"
#include "ormavel/core/backup/upload.h"
#include "ormavel/core/chunking/engine_settings.h"
#include "ormavel/core/crypto/keys.h"
#include "ormavel/core/log_seam.h"
#include "restore/authorized_client.h"
#include "snapshots/local_store.h"
#include "store/atomic_write.h"
#include "store/layout.h"
#include "store/snapshot_meta.h"

namespace ormavel::daemon::backup {
namespace {

namespace fs = std::filesystem;
using core::api::ApiError;
using core::backup::BackupProgress;
using state::ActivityType;
using state::AppState;
using state::BackupSetData;

// The scan's left-out counts beside the run's own, when there were any.
AppState::Params with_scan_skips(AppState::Params params, const core::scan::ScanSkips& skips) {
  // Only nonzero counts are added, so a run with no skips carries just the caller's params.
  if (skips.special_files > 0) params.emplace_back("special_skipped", std::to_string(skips.special_files));
  if (skips.pseudo_folders > 0) params.emplace_back("pseudo_skipped", std::to_string(skips.pseudo_folders));
  return params;
}

std::string now_text() { return state::rfc3339_utc(std::chrono::system_clock::now()); }

void log(core::LogLevel level, std::string message) { core::log_line(level, kLogTarget, message); }

// The update answer's refusals after which the set is made anew: a real 404,
// or a 403 that is not a quota refusal. The status decides, never the text.
bool set_is_gone(const core::http::Response& answer) {
  // Example: 404 gives true; a 403 that maps to Server gives true; a 403 that maps to
  // QuotaExceeded or any other kind gives false, so the caller reports it instead of making the
  // set anew.
  if (answer.status == 404) return true;
  return answer.status == 403 &&
         core::api::api_error_from_status(answer.status, answer.body).kind() == ApiError::Kind::Server;
}

std::expected<std::string, BackupRunError> create_remote_set(const AppState& state,
                                                             const core::api::ApiClient& client,
                                                             const BackupSetData& plan,
                                                             const std::string& device_id,
                                                             const std::string& key_id) {
  // The key id goes into the create body, which binds the new set to this master key;
  // ensure_remote_backup_set checks later updates against that id.
  core::api::CreateRemoteBackupSet body;
  body.device_id = device_id;
  body.name = plan.name;
  body.paths = plan.paths;
  body.exclude_patterns = plan.exclude_patterns;
  body.schedule = remote_schedule(plan);
  body.retention = remote_retention(plan);
  body.encryption.client_master_key_id = key_id;
  body.org_policy_id = plan.org_policy_id;
  body.org_policy_version = plan.org_policy_version;
  auto created = core::api::create_backup_set(client, body);
  if (!created) return std::unexpected(BackupRunError::from_api(std::move(created.error())));
  // The new id is stored and saved at once, so the next run updates this set instead of creating
  // another. If the save fails, the run ends with that error while the set already exists on the
  // service.
  state.change_backup_set(plan.id, [&](BackupSetData& stored) { stored.remote_backup_set_id = created->id; });
  if (auto saved = state.persist_backup_sets_locked(); !saved) {
    return std::unexpected(BackupRunError::other(saved.error()));
  }
  return created->id;
}

state::OperationStatus status_of(const std::string& plan_name) {
  state::OperationStatus status;
  status.operation_type = "backup";
  status.backup_set_name = plan_name;
  return status;
}

// The rate of one phase's byte count over about its last kSpeedWindow, so
// that the speed a user reads follows what goes out now and not an early
// burst; none before a second of the phase has passed. Samples are taken at
// most every 100 ms, so the window holds at most about a hundred.
class RecentRate {
 public:
  static constexpr auto kSpeedWindow = std::chrono::seconds(10);

  explicit RecentRate(core::Clock& clock) : clock_(clock) {}

  std::optional<double> add(std::uint64_t bytes) {
    const auto now = clock_.steady_now();
    // A sample is kept only when 100 ms have passed since the last one; in between, the current
    // count is still measured against the oldest sample.
    if (samples_.empty() || now - samples_.back().at >= std::chrono::milliseconds(100)) {
      samples_.push_back({now, bytes});
    }
    while (samples_.size() > 2 && now - samples_[1].at >= kSpeedWindow) samples_.pop_front();
    const Sample& first = samples_.front();
    const double seconds = std::chrono::duration<double>(now - first.at).count();
    // A span under one second gives no rate, so the first readings of a phase show no speed
    // instead of a spike over a tiny interval.
    if (seconds < 1.0) return std::nullopt;
    // std::min keeps the difference from wrapping when a count lower than the front sample's is
    // passed; the tracker passes running maxima.
    return static_cast<double>(bytes - std::min(bytes, first.bytes)) / seconds;
  }

 private:
  struct Sample {
    core::Clock::SteadyTime at;
    std::uint64_t bytes = 0;
  };
  core::Clock& clock_;
  std::deque<Sample> samples_;
};

void record_started(const AppState& state, const std::string& name,
                    const std::shared_ptr<std::atomic<bool>>& start_recorded) {
  // exchange lets only the first caller record the activity; the tracker thread and execute_backup
  // may both reach this for one run.
  if (start_recorded->exchange(true)) return;
  state.record_activity(ActivityType::BackupStarted, fmt::format("Backup started for {}", name),
                        {{"plan", name}}, name);
}

}  // namespace

std::string BackupRunError::message() const {
  switch (kind) {
    // Fixed text, so the message does not depend on which error the service returned.
    case Kind::OtherRecoveryKey:
      return "Backup set uses another recovery key. Import its recovery phrase before backing up.";
    case Kind::Api: return api->message();
    case Kind::Engine: return engine->message();
    case Kind::Unreachable:
    case Kind::Other: return text;
  }
  return text;
}

// Decides whether run_backup_set postpones the run as waiting for a connection or records it as
// failed. Api and Engine errors are judged by the core classifiers; OtherRecoveryKey and Other
// never count.
bool BackupRunError::is_connectivity() const {
  switch (kind) {
    case Kind::Api: return core::api::is_connectivity_error(*api);
    case Kind::Engine: return core::backup::is_retryable_error(*engine);
    case Kind::Unreachable: return true;
    default: return false;
  }
}

std::optional<std::string> backup_error_code(const BackupRunError& error) {
  if (error.kind == BackupRunError::Kind::OtherRecoveryKey) return "recovery_key_mismatch";
  // When the engine wraps an API error, that error is used instead of the direct one, so quota and
  // subscription refusals get the same code whether they came from the set update or from inside
  // the upload.
  const ApiError* api = error.api ? &*error.api : nullptr;
  if (error.engine && error.engine->api) api = &*error.engine->api;
  if (api && api->kind() == ApiError::Kind::QuotaExceeded) return "quota_exceeded";
  if (api && api->kind() == ApiError::Kind::SubscriptionRequired) return "subscription_required";
  return std::nullopt;
}

core::api::Schedule remote_schedule(const BackupSetData& plan) {
  // The plan's minutes, or the fallback, become seconds in 64 bits and are capped at UINT32_MAX.
  // Example: 90 minutes gives 5400; 80 million minutes would give 4.8e9 and is clamped.
  const auto minutes_or = [&](std::uint32_t fallback) {
    const std::uint64_t seconds = std::uint64_t{plan.schedule_interval_minutes.value_or(fallback)} * 60;
    return std::min<std::uint64_t>(seconds, UINT32_MAX);
  };
  core::api::Schedule schedule;
  const std::string& type = plan.schedule_type;
  // daily and manual both send 86,400; interval and periodic fall back to 60 minutes and
  // continuous to 5; any other type sends 300 seconds.
  if (type == "daily" || type == "manual") {
    schedule.scan_interval_seconds = 86'400;
  } else if (type == "interval" || type == "periodic") {
    schedule.scan_interval_seconds = minutes_or(60);
  } else if (type == "continuous") {
    schedule.scan_interval_seconds = minutes_or(5);
  } else {
    schedule.scan_interval_seconds = 300;
  }
  // Only continuous maps to the continuous mode; every other type, manual and unknown ones
  // included, is sent as periodic.
  schedule.mode = type == "continuous" ? "continuous" : "periodic";
  schedule.schedule_type = type;
  schedule.schedule_time = plan.schedule_time;
  schedule.run_missed_schedule = plan.run_missed_schedule;
  return schedule;
}

core::api::RetentionPolicy remote_retention(const BackupSetData& plan) {
  // A retention set by policy is sent as is, unless the plan is marked as overriding it.
  if (plan.org_policy_retention && !plan.org_policy_retention_overridden) return *plan.org_policy_retention;
  const std::uint32_t days = plan.retention_days;
  // Derived from days alone: the first value is clamped to 1 through 1000, the second capped at
  // 365, the third is days/30 capped at 120. Example: 400 days gives {400, 365, 13}; 0 days gives
  // {1, 0, 0}.
  return {std::clamp<std::uint32_t>(days, 1, 1000), std::min<std::uint32_t>(days, 365),
          std::min<std::uint32_t>(days / 30, 120)};
}

std::expected<std::string, BackupRunError> ensure_remote_backup_set(const AppState& state,
                                                                    const core::api::ApiClient& client,
                                                                    const BackupSetData& plan) {
  std::string key_id;
  {
    // The key is needed only for its id here; an Unreachable failure becomes a connectivity error,
    // so the run is postponed rather than failed.
    auto key = keys::resolve_master_key(state, client);
    if (!key) {
      return std::unexpected(key.error().kind == state::MasterKeyError::Kind::Unreachable
                                 ? BackupRunError::unreachable(key.error().text)
                                 : BackupRunError::other(key.error().text));
    }
    key_id = core::crypto::cmk_id(*key);
  }
  // Without a device id, one sync is tried in the hope of learning it from the service; its result
  // is not checked, only whether an id is there afterwards.
  auto device_id = state.device_id();
  if (!device_id) {
    auth::refresh_auth_state(state);
    device_id = state.device_id();
  }
  if (!device_id) return std::unexpected(BackupRunError::other("Missing authenticated device id"));
  // A plan never linked to a remote set gets a new one.
  if (!plan.remote_backup_set_id) return create_remote_set(state, client, plan, *device_id, key_id);

  // Otherwise the linked set is patched with the current settings and marked active; the key id is
  // not sent, only compared with the answer.
  core::api::UpdateRemoteBackupSet body;
  body.name = plan.name;
  body.paths = plan.paths;
  body.exclude_patterns = plan.exclude_patterns;
  body.schedule = remote_schedule(plan);
  body.retention = remote_retention(plan);
  body.status = "active";
  body.org_policy_id = plan.org_policy_id;
  body.org_policy_version = plan.org_policy_version;
  // The id is encoded because it becomes one segment of the URL path.
  auto answer = client.api_patch(
      client.url("backup-sets/" + core::api::encode_uri_component(*plan.remote_backup_set_id)),
      core::json::to_text(body));
  if (!answer) return std::unexpected(BackupRunError::from_api(std::move(answer.error())));
  if (answer->is_success()) {
    auto set = core::api::parse_json_answer<core::api::Response<core::api::BackupSet>>(*answer);
    if (!set) return std::unexpected(BackupRunError::from_api(std::move(set.error())));
    // A set bound to another key cannot be written with this one, so the run stops as
    // OtherRecoveryKey, which run_backup_set stores as needs_recovery_key. An answer with no key
    // id is accepted.
    if (set->data.client_master_key_id && *set->data.client_master_key_id != key_id) {
      return std::unexpected(BackupRunError{BackupRunError::Kind::OtherRecoveryKey, {}, {}, {}});
    }
    return *plan.remote_backup_set_id;
  }
  // Any other refusal, quota included, is reported as it came.
  if (!set_is_gone(*answer)) {
    return std::unexpected(BackupRunError::from_api(core::api::api_error_from_status(answer->status, answer->body)));
  }
  log(core::LogLevel::Warn,
      fmt::format("Remote backup set {} is no longer writable; recreating it", *plan.remote_backup_set_id));
  // The old id and manifest hash are cleared and saved before the new set is created, so the
  // engine starts the new set with no earlier manifest; if creation then fails, the next run
  // creates again.
  state.change_backup_set(plan.id, [](BackupSetData& stored) {
    stored.remote_backup_set_id.reset();
    stored.last_manifest_hash.reset();
  });
  if (auto saved = state.persist_backup_sets_locked(); !saved) {
    return std::unexpected(BackupRunError::other(saved.error()));
  }
  return create_remote_set(state, client, plan, *device_id, key_id);
}

void track_backup_progress(const std::string& plan_name, const AppState& state,
                           core::backup::ProgressChannel& progress,
                           const std::shared_ptr<std::atomic<bool>>& start_recorded) {
  core::Clock& clock = state.clock();
  RecentRate hashing_rate(clock), uploading_rate(clock);
  // The senders report their counts in the order they finish, so a count can arrive after a larger one.
  std::uint64_t hashed_most = 0, uploaded_most = 0;
  // Bytes per second to megabytes per second; an unknown rate shows as 0.
  const auto speed = [](std::optional<double> bytes_per_second) {
    return static_cast<float>(bytes_per_second.value_or(0.0) / 1'000'000.0);
  };
  // The record after `message`; none for the kinds that leave it as it is.
  const auto status_after = [&](const BackupProgress* message) -> std::optional<state::OperationStatus> {
    state::OperationStatus status = status_of(plan_name);
    if (const auto* m = std::get_if<BackupProgress::Scanning>(&message->value)) {
      status.files_total = m->entries;
      // Progress bands: scanning holds at 2, hashing spans 2 to 20, uploading 20 to 98, finishing
      // shows 99 and the end of the run 100.
      status.progress = 2;
    } else if (const auto* h = std::get_if<BackupProgress::Hashing>(&message->value)) {
      const std::uint64_t done = hashed_most = std::max(hashed_most, h->bytes_done);
      status.current_file = h->current_file;
      status.files_processed = h->files_done;
      status.files_total = h->files_total;
      status.bytes_processed = done;
      status.bytes_total = h->bytes_total;
      // Example: 50 of 200 MB hashed gives 2 + 18 × 0.25 = 6.5; a zero total goes straight to 20.
      status.progress = h->bytes_total == 0
                            ? 20.0f
                            : static_cast<float>(2 + 18 * std::min(1.0, double(done) / double(h->bytes_total)));
      status.speed_mbps = speed(hashing_rate.add(done));
    } else if (const auto* u = std::get_if<BackupProgress::Uploading>(&message->value)) {
      // The started activity is recorded at the first upload message, not during scanning or
      // hashing.
      record_started(state, plan_name, start_recorded);
      const std::uint64_t done = uploaded_most = std::max(uploaded_most, u->bytes_done);
      status.files_processed = status.files_total = u->files_total;
      status.bytes_processed = done;
      status.bytes_total = u->bytes_total;
      status.progress =
          u->bytes_total == 0
              ? 98.0f
              : static_cast<float>(20 + 78 * std::min(1.0, double(done) / double(u->bytes_total)));
      const std::optional<double> rate = uploading_rate.add(done);
      status.speed_mbps = speed(rate);
      // No time left is told before a rate is known: a guess from the first chunks would be wrong.
      if (rate && *rate > 0 && done < u->bytes_total) {
        // Example: 300 MB left at 10 MB/s gives 30 s. The cap keeps the cast in range, since
        // uint64 ends just above 1.8e19.
        const double eta = std::ceil(double(u->bytes_total - done) / *rate);
        status.eta_seconds = eta >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(eta);
      }
    } else if (const auto* f = std::get_if<BackupProgress::Finishing>(&message->value)) {
      status.files_processed = status.files_total = f->files;
      status.bytes_processed = status.bytes_total = f->bytes;
      status.progress = 99;
    } else {
      return std::nullopt;  // Finished and Notice leave the record as it is
    }
    return status;
  };
  // What has queued up meanwhile is taken at once and only its newest record
  // is set: a burst of small files sends thousands of messages a second, and
  // the readers wait whenever the channel is full. Gathering them for a short
  // while spares the readers a wake-up of this thread for every message.
  constexpr std::chrono::milliseconds kGather{20};
  std::vector<BackupProgress> messages;
  // Each pass takes whatever came within kGather. The loop has to end once execute_backup closes
  // the sending side, or its join would wait forever.
  while (progress.receive_all(messages, kGather)) {
    std::optional<state::OperationStatus> newest;
    for (const BackupProgress& message : messages) {
      if (auto status = status_after(&message)) newest = std::move(status);
    }
    messages.clear();
    // One record update per batch, with only the newest status.
    if (newest) state.set_current_operation(std::move(*newest));
  }
}

// A failed save is logged, not returned, so the run's result is still recorded in memory and in
// the activity log.
void persist_runtime_backup_state(const AppState& state) {
  if (auto saved = state.persist_backup_sets_locked(); !saved) {
    log(core::LogLevel::Error, fmt::format("Cannot persist runtime backup state: {}", saved.error()));
  }
}

std::expected<fs::path, std::string> pending_backups_dir(const AppState& state) {
  auto data_dir = AppState::data_dir_path(state.config());
  if (!data_dir) return std::unexpected(data_dir.error().message());
  const auto profile = state.active_profile_dir();
  if (!profile) return std::unexpected("No subscriber profile");
  // Journals are kept per subscriber profile; without an active profile the run cannot go on.
  return *data_dir / "subscribers" / *profile / "pending-backups";
}

ExecuteResult execute_backup(const AppState& state, const BackupSetData& plan,
                             const std::expected<core::api::ApiClient, std::string>& client,
                             const std::shared_ptr<std::atomic<bool>>& start_recorded, const RunOptions& options) {
  // Paths are resolved before any call to the service, so a bad path fails the run with no network
  // use.
  auto resolved = resolve_backup_paths(plan);
  if (!resolved) return BackupRunError::other(std::move(resolved.error()));
  const std::vector<fs::path> roots = std::move(*resolved);
  // Only a mandated plan turns an empty root list into a skip; any other plan goes on even with no
  // roots.
  if (plan.is_org_mandated && roots.empty()) return OptionalPathsMissing{};
  if (!client) return BackupRunError::other(client.error());
  auto set_id = ensure_remote_backup_set(state, *client, plan);
  if (!set_id) return std::move(set_id.error());
  // Resolved again after the set check, this time to be moved into the engine.
  auto key = keys::resolve_master_key(state, *client);
  if (!key) {
    return key.error().kind == state::MasterKeyError::Kind::Unreachable ? BackupRunError::unreachable(key.error().text)
                                                                        : BackupRunError::other(key.error().text);
  }
  // The engine is given the state's cancel_requested flag, so a cancel from elsewhere can stop it
  // during the run.
  core::backup::BackupEngine engine(*client, std::move(*key), &state.fields().cancel_requested,
                                    core::system_clock(), options.storage);
  // Engine settings come from defaults with the config's backup section applied; bad settings stop
  // the run before any upload.
  auto settings = core::chunking::apply_backup_config({}, state.config().backup);
  if (!settings) return BackupRunError::other(settings.error().message());
  engine.set_settings(*settings);
  engine.set_bandwidth_limit(state.current_settings().bandwidth_limit_mbps);
  auto journal_dir = pending_backups_dir(state);
  if (!journal_dir) return BackupRunError::other(journal_dir.error());
  engine.set_journal_dir(*journal_dir);

  // Room for a burst of small files' messages: the readers never wait on the
  // status record's update while the tracker thread waits for a core.
  auto progress = std::make_shared<core::backup::ProgressChannel>(1024);
  // The tracker captures plan, state and progress by reference, so it must be joined before any
  // return; no return lies between its start and the join.
  std::thread tracker([&] {
    track_backup_progress(plan.name, state, *progress, start_recorded);
    progress->close_receiving();
  });
  auto ran = core::backup::run_backup_engine(engine, *set_id, {roots, plan.exclude_patterns, plan.last_manifest_hash},
                                             progress);
  // Closing the sending side lets the tracker's loop end; it has to come before the join.
  progress->close_sending();
  tracker.join();
  if (!ran) return BackupRunError::from_engine(std::move(ran.error()));
  // Taken after the engine ends; the same time goes into the restore-point metadata and the plan's
  // last_backup.
  const std::string created_at = now_text();
  // An unchanged run writes no local restore point.
  if (!ran->unchanged) {
    record_started(state, plan.name, start_recorded);
    auto dir = store::snapshot_dir(state.config(), state.fields().cells, plan.id);
    if (!dir) return BackupRunError::other(dir.error().message());
    // The id becomes a folder name, so it must be a single path component.
    if (!store::is_path_component(ran->snapshot_id)) {
      return BackupRunError::other(fmt::format("Invalid restore point id {}", ran->snapshot_id));
    }
    // Roots for the record are built again from plan.paths, independent of the roots the engine
    // scanned; a path missing now is left out.
    auto snapshot_roots = build_snapshot_roots(plan);
    if (!snapshot_roots) return BackupRunError::other(std::move(snapshot_roots.error()));
    const fs::path folder = *dir / ran->snapshot_id;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return BackupRunError::other(core::path_error_text(folder, ec.message()));
    const store::SnapshotMetadata meta{ran->snapshot_id, plan.id, plan.name, created_at, ran->total_bytes,
                                       ran->total_files, "complete", std::move(*snapshot_roots)};
    if (auto written = snapshots::write_snapshot_metadata(folder, meta); !written) {
      return BackupRunError::other(written.error().message());
    }
  }
  state::OperationStatus done = status_of(plan.name);
  done.progress = 100;
  done.files_processed = done.files_total = ran->total_files;
  done.bytes_processed = done.bytes_total = ran->total_bytes;
  state.set_current_operation(std::move(done));
  return BackupOutcome{created_at,          ran->manifest_record, ran->total_bytes, ran->total_files,
                       ran->skipped_files, ran->unchanged,       ran->scan_skips};
}

void run_backup_set(const AppState& state, BackupSetData plan, const RunOptions& options) {
  const std::string& name = plan.name;
  // The running status is saved before any work, so other readers see it during the run.
  state.change_backup_set(plan.id, [](BackupSetData& stored) { stored.status = "running"; });
  persist_runtime_backup_state(state);
  auto start_recorded = std::make_shared<std::atomic<bool>>(false);
  // The run's one signed-in client, handed to every part of it.
  const auto client = restore::authenticated_restore_client(state);
  ExecuteResult result = execute_backup(state, plan, client, start_recorded, options);
  // Read again at each use, so a cancel arriving while the result is handled still counts.
  const auto cancelled = [&] { return state.fields().cancel_requested.load(); };
  bool refresh = false;

  if (auto* outcome = std::get_if<BackupOutcome>(&result)) {
    state.change_backup_set(plan.id, [&](BackupSetData& stored) {
      stored.status = "idle";
      stored.last_backup = outcome->created_at;
      stored.total_size = outcome->total_size;
      stored.file_count = outcome->file_count;
      // The previous manifest hash is kept when the run reports none.
      if (outcome->manifest_hash) stored.last_manifest_hash = outcome->manifest_hash;
    });
    persist_runtime_backup_state(state);
    // Local restore points are pruned only after a successful run.
    prune_local_snapshots(state, plan, std::chrono::system_clock::now());
    const std::string note =
        outcome->skipped_files > 0
            ? fmt::format(" ({} files in use or unreadable were skipped)", outcome->skipped_files)
            : std::string();
    const std::string skipped = std::to_string(outcome->skipped_files);
    if (!outcome->unchanged) {
      state.record_activity(ActivityType::BackupCompleted, fmt::format("Backup completed for {}{}", name, note),
                            with_scan_skips({{"plan", name},
                                             {"files", std::to_string(outcome->file_count)},
                                             {"bytes", std::to_string(outcome->total_size)},
                                             {"skipped", skipped}},
                                            outcome->scan_skips),
                            name);
    } else {
      // The transition lock is held while the unchanged skip is recorded and is released at the
      // end of this block.
      auto transition = state.lock_transitions();
      state.record_skip_replacing_unchanged(
          ActivityType::BackupSkipped,
          fmt::format("Backup skipped for {} \u2013 no changes since last backup{}", name, note),
          with_scan_skips({{"plan", name}, {"reason", "unchanged"}, {"skipped", skipped}}, outcome->scan_skips), name);
    }
    // Only a successful run asks for the auth refresh.
    refresh = true;
  } else if (std::holds_alternative<OptionalPathsMissing>(result)) {
    state.change_backup_set(plan.id, [](BackupSetData& stored) { stored.status = "idle"; });
    persist_runtime_backup_state(state);
    state.record_activity(ActivityType::BackupSkipped,
                          fmt::format("Backup skipped for {}: optional policy paths are not present", name),
                          {{"plan", name}, {"reason", "optional_paths_missing"}, {"skipped", "0"}}, name);
  } else {
    const auto& error = std::get<BackupRunError>(result);
    // A connection failure that was not a cancel is postponed: the status goes back to idle and
    // last_scheduled_run_at is set back to the value in the plan copy taken when the run began.
    if (error.is_connectivity() && !cancelled()) {
      log(core::LogLevel::Info, fmt::format("Backup of set {} postponed, no connection: {}", name, error.message()));
      state.change_backup_set(plan.id, [&](BackupSetData& stored) {
        stored.status = "idle";
        stored.last_scheduled_run_at = plan.last_scheduled_run_at;
      });
      persist_runtime_backup_state(state);
      // The waiting activity is not repeated while it is still the plan's newest, so repeated
      // postponements log it once.
      const auto newest = state.newest_activity_of_plan(name);
      if (!newest || newest->activity_type != "backup_waiting_for_connection") {
        state.record_activity(ActivityType::BackupWaitingForConnection,
                              fmt::format("Backup for {} is waiting for an internet connection", name),
                              {{"plan", name}}, name);
      }
    } else {
      if (!cancelled()) log(core::LogLevel::Error, fmt::format("Backup failed for set {}: {}", name, error.message()));
      const auto code = backup_error_code(error);
      state.change_backup_set(plan.id, [&](BackupSetData& stored) {
        // A cancel leaves the plan idle even after a key mismatch; otherwise a mismatch gives
        // needs_recovery_key and any other error gives error.
        stored.status = cancelled() ? "idle"
                        : error.kind == BackupRunError::Kind::OtherRecoveryKey ? "needs_recovery_key"
                                                                                : "error";
      });
      persist_runtime_backup_state(state);
      // A cancelled run records a cancellation with no error code instead of a failure.
      if (!cancelled()) {
        state.record_activity_with_code(ActivityType::BackupFailed,
                                        fmt::format("Backup failed for {}: {}", name, error.message()),
                                        {{"plan", name}, {"error", error.message()}}, name, code);
      } else {
        state.record_activity(ActivityType::BackupCancelled, fmt::format("Backup cancelled for {}", name),
                              {{"plan", name}}, name);
      }
    }
  }
  // The signed-in state is refreshed only once the credentials changed during
  // the run are saved.
  std::function<void()> after;
  // Without a refresh, end_operation gets an empty function; the callback runs later, so state is
  // captured by value.
  if (refresh) {
    after = [state] {
      // The sync's result is ignored; the Status change is signalled either way.
      auth::refresh_auth_state(state);
      state.notify(state::StateChange::Status);
    };
  }
  // What the run freed stays with the allocator, within the bounds set at
  // start, for the next run: a run that finds its memory fresh pays a page
  // fault for each page it touches, a tenth of an unchanged run here.
  state.end_operation(std::move(after));
}

}  // namespace ormavel::daemon::backup
