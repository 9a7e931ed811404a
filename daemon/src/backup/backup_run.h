// One backup run of a plan in the daemon: the plan's cloud backup set, the
// engine run with its journal and local restore-point record, the run's end
// (plan status, activities, local retention, the operation slot) and the
// progress tracker that turns engine messages into the status record.
//
// `run_backup_set` blocks for the whole run; the starter runs it on a thread
// of its own after claiming the operation slot. Every function here reaches
// the shared state only through AppState's public entry points.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ormavel/core/api/backup_set.h"
#include "ormavel/core/api/client.h"
#include "ormavel/core/backup/engine.h"
#include "ormavel/core/scan/scan.h"
#include "state/app_state.h"

namespace ormavel::daemon::backup {

inline constexpr std::string_view kLogTarget = "ormavel_daemon::api::handlers::backup_sets";

struct BackupRunError {
  enum class Kind { OtherRecoveryKey, Api, Engine, Unreachable, Other };
  Kind kind = Kind::Other;
  std::optional<core::api::ApiError> api;
  std::optional<core::backup::EngineError> engine;
  std::string text;  // Unreachable and Other

  static BackupRunError other(std::string text) { return {Kind::Other, {}, {}, std::move(text)}; }
  static BackupRunError unreachable(std::string text) { return {Kind::Unreachable, {}, {}, std::move(text)}; }
  static BackupRunError from_api(core::api::ApiError e) { return {Kind::Api, std::move(e), {}, {}}; }
  static BackupRunError from_engine(core::backup::EngineError e) { return {Kind::Engine, {}, std::move(e), {}}; }

  std::string message() const;
  // True when the run only could not reach the service or a storage endpoint.
  bool is_connectivity() const;
};

// "recovery_key_mismatch", "quota_exceeded", "subscription_required" or none.
std::optional<std::string> backup_error_code(const BackupRunError& error);

struct BackupOutcome {
  std::string created_at;
  std::optional<std::string> manifest_hash;
  std::uint64_t total_size = 0;
  std::uint64_t file_count = 0;
  std::uint64_t skipped_files = 0;
  bool unchanged = false;
  core::scan::ScanSkips scan_skips;
};

// A mandated plan none of whose optional paths exists here.
struct OptionalPathsMissing {};

using ExecuteResult = std::variant<BackupOutcome, OptionalPathsMissing, BackupRunError>;

// The cloud schedule and retention of a plan.
core::api::Schedule remote_schedule(const state::BackupSetData& plan);
core::api::RetentionPolicy remote_retention(const state::BackupSetData& plan);

// Creates, updates or (when the service no longer accepts writes to it)
// recreates the plan's cloud backup set through the run's `client`; its id.
std::expected<std::string, BackupRunError> ensure_remote_backup_set(const state::AppState& state,
                                                                    const core::api::ApiClient& client,
                                                                    const state::BackupSetData& plan);

// Transport seams of a run, for tests.
struct RunOptions {
  core::http::ClientOptions storage;
};

// The engine run of a plan up to its local restore-point record. Every cloud
// call of the run goes through `client`, built once when the run starts; its
// build failure fails the run where the first call would be made.
ExecuteResult execute_backup(const state::AppState& state, const state::BackupSetData& plan,
                             const std::expected<core::api::ApiClient, std::string>& client,
                             const std::shared_ptr<std::atomic<bool>>& start_recorded,
                             const RunOptions& options = {});

// The whole run; REQUIRES the operation slot claimed for it. Frees the slot.
// Builds the run's one signed-in client.
void run_backup_set(const state::AppState& state, state::BackupSetData plan,
                    const RunOptions& options = {});

// Drains `progress` into the state's status record until its senders close;
// records "backup_started" at the first upload message unless already recorded.
void track_backup_progress(const std::string& plan_name, const state::AppState& state,
                           core::backup::ProgressChannel& progress,
                           const std::shared_ptr<std::atomic<bool>>& start_recorded);

// Saves the plans under the transition lock; a failure is only logged.
void persist_runtime_backup_state(const state::AppState& state);

// The active profile's folder of run journals ("pending-backups").
std::expected<std::filesystem::path, std::string> pending_backups_dir(const state::AppState& state);

}  // namespace ormavel::daemon::backup
