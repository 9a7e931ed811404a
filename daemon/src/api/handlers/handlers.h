// The route handlers of the local API, by the names the route table registers
// them under: one for every route of the table, so none reaches the router's
// 501 fallback. Each handler holds its own copy of the shared state.
#pragma once

#include "api/router.h"
#include "plans/start_run.h"
#include "restore/worker.h"
#include "state/app_state.h"

namespace ormavel::daemon::api::handlers {

// `run` runs an admitted backup (the plan routes' runs; tests replace it);
// `restore_options` reach every started restore.
RouteHandlers route_handlers(const state::AppState& state, plans::RunBody run = plans::backup_run_task,
                             restore::WorkerOptions restore_options = {});

}  // namespace ormavel::daemon::api::handlers
