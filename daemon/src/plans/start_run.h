// The one door through which every backup run starts: the run routes, the
// scheduler and the run queue hand a copy of the plan to `start_backup_run`,
// which admits it under the transition lock and the operation gate, stamps
// the plan's start time and runs it on a thread of its own. Nobody waits for
// the run. Any thread; must not be called holding a lock of the state.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "state/app_state.h"
#include "store/state_error.h"

namespace ormavel::daemon::plans {

struct StartRunOutcome {
  enum class Kind { Refused, Started, Stale };
  Kind kind = Kind::Stale;
  // With Refused: the gate's reason.
  std::optional<store::OperationGateError> refusal{};

  static StartRunOutcome started() { return {Kind::Started}; }
  static StartRunOutcome stale() { return {Kind::Stale}; }
  static StartRunOutcome refused(store::OperationGateError e) { return {Kind::Refused, e}; }
  bool is(store::OperationGateError e) const { return kind == Kind::Refused && refusal == e; }
};

// Runs an admitted plan to its end, freeing the slot; called on the run's own
// thread. The default is `backup_run_task`; tests put their own in.
using RunBody = std::function<void(const state::AppState&, state::BackupSetData)>;

// Stale when `expected_profile` is absent or not the active profile, or no
// plan with the copy's id and paths is stored; then the gate's refusals.
// Started: the slot is claimed, `last_scheduled_run_at` stamped (its save's
// failure only logged) and `run` spawned with the caller's copy.
StartRunOutcome start_backup_run(const state::AppState& state, const state::BackupSetData& plan,
                                 const std::optional<std::string>& expected_profile, const RunBody& run);

// Runs `body`; an exception that escapes it leaves the plan "error", records
// one "backup_failed" activity and frees the slot. The daemon lives on.
void run_contained(const state::AppState& state, state::BackupSetData plan, const RunBody& body);

// `run_backup_set`, contained.
void backup_run_task(const state::AppState& state, state::BackupSetData plan);

}  // namespace ormavel::daemon::plans
