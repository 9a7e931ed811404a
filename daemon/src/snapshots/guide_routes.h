// The onboarding guide routes: read the active profile's guide record, set
// the wizard state, mark a tour seen, dismiss or show the checklist. Every
// change goes through the state's guide update (file first, memory after a
// good write). Answers: the whole record, 409 {"error":"No authenticated
// subscriber profile"}, or 500 {"error":"Cannot write the guide progress: …"}.
#pragma once

#include <string_view>

#include "api/request_bodies.h"
#include "ormavel/core/http/server.h"
#include "state/app_state.h"

namespace ormavel::daemon::snapshots {

core::http::ServerResponse get_guide_handler(const state::AppState& state);
core::http::ServerResponse set_guide_wizard_handler(const state::AppState& state, const api::WizardPayload& payload);
// `tour` is the path value; a name that is not one of the tours answers 400 "Invalid URL: …".
core::http::ServerResponse mark_guide_tour_seen_handler(const state::AppState& state, std::string_view tour);
core::http::ServerResponse set_guide_checklist_handler(const state::AppState& state,
                                                       const api::ChecklistPayload& payload);

}  // namespace ormavel::daemon::snapshots
