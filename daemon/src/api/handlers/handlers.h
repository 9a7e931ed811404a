// The route handlers of the local API, by the names the route table registers
// them under; a route without a handler answers 501. Each handler holds its own
// copy of the shared state.
#pragma once

#include "api/router.h"
#include "state/app_state.h"

namespace ormavel::daemon::api::handlers {

RouteHandlers route_handlers(const state::AppState& state);

}  // namespace ormavel::daemon::api::handlers
