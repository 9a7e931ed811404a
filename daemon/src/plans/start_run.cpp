/*
 * Starts backup runs and contains their failures. start_backup_run checks, under the transition
 * lock, that the caller's profile and plan copy are still current. It claims the operation slot
 * under that same lock, so no other start can slip in between the check and the claim. The stamp,
 * the save and the spawn follow after the lock is released. run_contained wraps a run body so that
 * a throw still marks the plan, records the failure and frees the slot.
 */
#include "plans/start_run.h"

#include <exception>

#include <fmt/format.h>

#include "backup/backup_run.h"
#include "ormavel/core/log_seam.h"
#include "plans/records.h"

namespace ormavel::daemon::plans {

using state::AppState;
using state::BackupSetData;

StartRunOutcome start_backup_run(const AppState& state, const BackupSetData& plan,
                                 const std::optional<std::string>& expected_profile, const RunBody& run) {
  {
    auto transition = state.lock_transitions();
    if (!expected_profile) return StartRunOutcome::stale();
    const auto active = state.active_profile_dir();
    if (!active || *active != *expected_profile) return StartRunOutcome::stale();
    const bool current = state
                             .find_backup_set([&](const BackupSetData& stored) {
                               // A copy whose folders changed since it was read counts as stale,
                               // even though its id still matches.
                               return stored.id == plan.id && stored.paths == plan.paths;
                             })
                             .has_value();
    if (!current) return StartRunOutcome::stale();
    state::OperationStatus status;
    status.operation_type = "backup";
    status.backup_set_name = plan.name;
    if (auto admitted = state.begin_operation_while_locked(std::move(status)); !admitted) {
      return StartRunOutcome::refused(admitted.error());
    }
  }
  const std::string stamp = state::rfc3339_utc(state.clock().wall_now());
  // The due rules measure from this stamp, so a plan that has just started is not found due again.
  state.change_backup_set(plan.id, [&](BackupSetData& stored) { stored.last_scheduled_run_at = stamp; });
  backup::persist_runtime_backup_state(state);
  // The closure holds its own copies of the plan and of `run`, so the caller's may go away.
  state.spawn_operation_task([state, plan, run] { run(state, plan); });
  return StartRunOutcome::started();
}

void backup_run_task(const AppState& state, BackupSetData plan) {
  run_contained(state, std::move(plan),
                [](const AppState& s, BackupSetData p) { backup::run_backup_set(s, std::move(p)); });
}

void run_contained(const AppState& state, BackupSetData plan, const RunBody& body) {
  // Id and name are kept here because the plan is moved into the body.
  const std::string id = plan.id;
  const std::string name = plan.name;
  std::string fault;
  try {
    body(state, std::move(plan));
    return;
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown panic";
  }
  core::log_line(core::LogLevel::Error, kLogTarget, fmt::format("Backup task panicked: {}", fault));
  state.change_backup_set(id, [](BackupSetData& stored) { stored.status = "error"; });
  backup::persist_runtime_backup_state(state);
  const std::string error = fmt::format("internal daemon panic: {}", fault);
  state.record_activity(state::ActivityType::BackupFailed, fmt::format("Backup failed for {}: {}", name, error),
                        {{"plan", name}, {"error", error}}, name);
  // Frees the slot the run had claimed; on a normal return the body frees it itself.
  state.set_current_operation(std::nullopt);
}

}  // namespace ormavel::daemon::plans
