#include "api/handlers/handlers.h"

namespace ormavel::daemon::api::handlers {

RouteHandlers route_handlers(const state::AppState&) { return {}; }

}  // namespace ormavel::daemon::api::handlers
