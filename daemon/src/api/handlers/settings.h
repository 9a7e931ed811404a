// The settings routes: read the user's settings, replace them whole, or
// change only the preferred language. A change is checked first and answered
// 400 {"error": message} when a rule is broken, stored file first (500
// {"error": the write's text} when that fails, memory keeping the old record),
// then answered with what was stored. Handlers keep no state of their own.
#pragma once

#include <optional>
#include <string_view>

#include "api/request_bodies.h"
#include "ormavel/core/http/server.h"
#include "state/app_state.h"

namespace ormavel::daemon::api::handlers {

inline constexpr std::string_view kSettingsLogTarget = "ormavel_daemon::api::handlers::settings";

// The message of the first rule `settings` breaks, in the order: time of
// day, bandwidth limit, language; none when it passes all three.
std::optional<std::string_view> settings_rule_broken(const Settings& settings);

// GET /api/settings: 200 with the settings in force.
core::http::ServerResponse get_settings_handler(const state::AppState& state);
// PUT /api/settings: logs "Updating settings" before any check; a stored
// change records the "settings_updated" activity (which takes the transition
// lock) and answers 200 with the request's values.
core::http::ServerResponse update_settings_handler(const state::AppState& state, const Settings& settings);
// PUT /api/settings/language: checks the language only and replaces it under
// the settings lock, so a full update arriving meanwhile is not undone.
// Records and logs nothing.
core::http::ServerResponse set_language_handler(const state::AppState& state,
                                                const PreferredLanguagePayload& payload);

}  // namespace ormavel::daemon::api::handlers
