// The routes of the device sign-in, the browser callback, logout and the
// subscriber profiles. The work is done in daemon/src/auth and by the shared
// state; these turn its outcomes into answers. Safe on any number of
// connections at once.
#pragma once

#include <optional>
#include <string_view>

#include "api/request_bodies.h"
#include "ormavel/core/http/server.h"
#include "state/app_state.h"

namespace ormavel::daemon::api::handlers {

// POST /api/auth/start: 200 with the start record, or the failure's status
// with the error record. An unreadable body means add_profile false.
core::http::ServerResponse start_auth_handler(const state::AppState& state, std::optional<AuthStartRequest> body);
// POST /api/auth/poll: 200 with the poll record in every outcome.
core::http::ServerResponse poll_auth_handler(const state::AppState& state, const AuthPollRequest& body);
// POST /api/auth/cancel: drops the pending sign-in; 204.
core::http::ServerResponse cancel_auth_handler(const state::AppState& state);
// POST /api/auth/logout: 200, 409 operation_busy, or 500 with the failure.
core::http::ServerResponse logout_handler(const state::AppState& state);
// GET /api/auth/callback: the page, or 400 for a query naming a field twice.
core::http::ServerResponse auth_callback_handler(const state::AppState& state, std::string_view query);
// GET /api/profiles: the stored profiles in key order, the active one marked.
core::http::ServerResponse get_profiles_handler(const state::AppState& state);
// POST /api/profiles/activate: switches to the profile, then one sync.
core::http::ServerResponse activate_profile_handler(const state::AppState& state, const ActivateProfileRequest& body);

}  // namespace ormavel::daemon::api::handlers
