// The plan routes of the local API: list, create, change, delete, run, run
// all, pause and resume. Create and change are local only; the next run
// brings the cloud set up to date. Every route reaches the shared state
// through AppState's entry points; those that change plans hold the
// transition lock for their whole work. Handlers keep no state; any thread.
#pragma once

#include <string_view>

#include "api/request_bodies.h"
#include "ormavel/core/http/server.h"
#include "plans/start_run.h"
#include "state/app_state.h"

namespace ormavel::daemon::plans {

// GET /api/backup-sets: 200, the plans in stored order.
core::http::ServerResponse list_backup_sets_handler(const state::AppState& state);
// POST /api/backup-sets: 201 with the new plan; 400, 401, 500.
core::http::ServerResponse create_backup_set_handler(const state::AppState& state, api::CreateBackupSetData body);
// PUT /api/backup-sets/:id: 200 with the changed plan; 400, 401, 404, 409, 423, 500.
core::http::ServerResponse update_backup_set_handler(const state::AppState& state, std::string_view id,
                                                     api::UpdateBackupSetData body);
// DELETE /api/backup-sets/:id?remote=: 204; 400, 401, 402, 404, 409, 423, 500, 502.
core::http::ServerResponse delete_backup_set_handler(const state::AppState& state, std::string_view id,
                                                     std::string_view query);
// POST /api/backup-sets/:id/run: 202; 400, 404, 409.
core::http::ServerResponse run_backup_set_handler(const state::AppState& state, std::string_view id,
                                                  const RunBody& run);
// POST /api/backup-sets/run-all: 202 {"queued":N}; 400, 409.
core::http::ServerResponse run_all_backup_sets_handler(const state::AppState& state, const RunBody& run);
// Body of pause and resume: the status the route answers (204, 401, 404,
// 423, 500); cloud failures are only logged.
unsigned sync_remote_backup_set(const state::AppState& state, std::string_view id, bool paused);

}  // namespace ormavel::daemon::plans
