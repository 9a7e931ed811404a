// When plans run by themselves: the due rules of the five schedule types,
// the scheduler's pass (every 30 s: the first due plan starts, or waits for
// a connection when the service cannot be reached) and the run queue's pass
// (every 2 s: the queue's front plan starts once the operation slot is
// free). The daemon's start-up runs both passes as periodic loops. Any
// thread; never called holding a lock of the state.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "ormavel/core/clock.h"
#include "ormavel/platform/time_zone.h"
#include "plans/start_run.h"
#include "state/app_state.h"

namespace ormavel::daemon::plans {

// Whether the plan is due at `now`; a daily plan's slot is today's date of
// `now` in `zone` (nullptr: UTC) at its time.
bool is_backup_due(const state::BackupSetData& plan, core::Clock::WallTime now, const platform::TimeZone* zone);

// The instant of a local time: a unique one, the earlier of an ambiguous one;
// for a nonexistent one the first of the next 180 minutes that exists.
std::optional<core::Clock::WallTime> resolve_local_time(const platform::TimeZone* zone, std::chrono::local_seconds local);

// GET of the API base without tokens, 5 s limit: false only when no
// connection could be made or the time ran out.
bool probe_connection(const state::AppState& state);

// One scheduler pass in `zone`.
void scheduler_pass(const state::AppState& state, const platform::TimeZone* zone, const RunBody& run);

// One run-queue pass.
void run_queue_pass(const state::AppState& state, const RunBody& run);

}  // namespace ormavel::daemon::plans
