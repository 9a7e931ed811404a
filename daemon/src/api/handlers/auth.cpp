/*
 * Auth and profile routes of the local API: each handler calls into the auth module or the shared
 * state and turns the outcome into a JSON, empty or HTML answer. Store failures from logout and
 * profile activation map to 409, 404 or 500, and only the Busy variant adds the operation_busy
 * code. The callback route never completes a sign-in; it only picks a page from the query and from
 * whether a sign-in is pending. Profile activation is followed by one auth-state sync, whose
 * outcome picks 200, 500 or 502.
 */
#include "api/handlers/auth.h"

#include "api/router.h"
#include "auth/callback_page.h"
#include "auth/device_signin.h"
#include "auth/records.h"
#include "auth/sync.h"
#include "ormavel/core/json/value.h"
#include "ormavel/core/log_seam.h"
#include "store/credentials.h"

namespace ormavel::daemon::api::handlers {

namespace http = core::http;
using auth::ActivateProfileResponse;
using auth::LogoutResponse;

namespace {

constexpr std::string_view kAuthLogTarget = "ormavel_daemon::api::handlers::auth";

// Busy and NotSignedIn both answer 409 and UnknownProfile 404; any other variant, including ones
// added later, falls to 500.
unsigned activation_status(const store::ProfileActivationError& error) {
  using E = store::ProfileActivationError;
  if (std::holds_alternative<E::Busy>(error.value) || std::holds_alternative<E::NotSignedIn>(error.value)) return 409;
  if (std::holds_alternative<E::UnknownProfile>(error.value)) return 404;
  return 500;
}

}  // namespace

http::ServerResponse start_auth_handler(const state::AppState& state, std::optional<AuthStartRequest> body) {
  // A missing or unreadable body arrives as nullopt, so only a body with add_profile true asks to
  // add a profile.
  auto started = auth::start_device_auth(state, body && body->add_profile);
  if (!started) return json_response(started.error().status, started.error().record());
  return json_response(200, *started);
}

http::ServerResponse poll_auth_handler(const state::AppState& state, const AuthPollRequest& body) {
  return json_response(200, auth::poll_device_auth(state, body.device_code));
}

http::ServerResponse cancel_auth_handler(const state::AppState& state) {
  // Pending or not, the sign-in is dropped and 204 answered, so repeated cancels all succeed.
  state.clear_pending_sign_in();
  return http::ServerResponse::empty(204);
}

http::ServerResponse logout_handler(const state::AppState& state) {
  auto cleared = state.clear_subscriber_credentials();
  if (!cleared) {
    // Only the Busy variant gets 409 with operation_busy; every other failure is 500 with the
    // error's message and no code.
    const bool busy = std::holds_alternative<store::ClearCredentialsError::Busy>(cleared.error().value);
    return json_response(busy ? 409 : 500,
                         LogoutResponse{false, cleared.error().message(),
                                        busy ? std::optional<ErrorCode>(ErrorCode::OperationBusy) : std::nullopt});
  }
  // Reached only after the credentials were cleared, so a failed logout keeps any pending sign-in.
  state.clear_pending_sign_in();
  return json_response(200, LogoutResponse{true, std::nullopt, std::nullopt});
}

http::ServerResponse auth_callback_handler(const state::AppState& state, std::string_view query) {
  auto params = auth::AuthCallbackParams::parse(query);
  if (!params) return query_rejection(params.error());
  const std::string language = state.preferred_language();
  auth::CallbackPageState page;
  // The error parameter is checked first, so it wins even while a sign-in is pending.
  if (params->error) {
    core::log_line(core::LogLevel::Error, kAuthLogTarget,
                   "Auth callback received error: " + auth::loggable_error(*params->error));
    page = auth::CallbackError{*params->error};
  } else if (state.has_pending_sign_in()) {
    // Token parameters are only logged; nothing from them is read or stored.
    if (params->access_token || params->refresh_token || params->device_id) {
      core::log_line(core::LogLevel::Warn, kAuthLogTarget,
                     "Ignoring token-bearing callback parameters; authorization completes via polling only");
    }
    page = auth::CallbackInProgress{};
  } else {
    core::log_line(core::LogLevel::Warn, kAuthLogTarget,
                   "Auth callback received without an active pending authorization flow");
    page = auth::CallbackNotActive{};
  }
  return http::ServerResponse{200, {{"content-type", "text/html; charset=utf-8"}},
                              auth::auth_callback_page(language, page), {}};
}

http::ServerResponse get_profiles_handler(const state::AppState& state) {
  auto stored = store::load_profiles(state.config());
  if (!stored) {
    return json_response(500, core::json::Value(core::json::Value::Object{
                                  {"message", core::json::Value(stored.error().message())}}));
  }
  // The state's active directory outranks the one recorded in the file; when neither is set,
  // nullopt never equals a key and no profile is marked active.
  const std::optional<std::string> active = state.active_profile_dir() ? state.active_profile_dir() : stored->active;
  std::vector<auth::SubscriberProfile> out;
  for (const auto& [key, record] : stored->profiles) {
    // The name falls back from subscriber name to organization name to user name to empty; a
    // record with only user_name set shows that name. Unknown quota becomes 0.
    out.push_back(auth::SubscriberProfile{
        key, active == key, record.subscriber_type.value_or(""),
        record.subscriber_name ? *record.subscriber_name
                               : record.organization_name ? *record.organization_name : record.user_name.value_or(""),
        record.user_email.value_or(""), record.quota_bytes.value_or(0)});
  }
  return json_response(200, out);
}

http::ServerResponse activate_profile_handler(const state::AppState& state, const ActivateProfileRequest& body) {
  if (auto activated = state.activate_subscriber_profile(body.namespace_); !activated) {
    const bool busy = std::holds_alternative<store::ProfileActivationError::Busy>(activated.error().value);
    return json_response(activation_status(activated.error()),
                         ActivateProfileResponse{false, activated.error().message(),
                                                 busy ? std::optional<ErrorCode>(ErrorCode::OperationBusy) : std::nullopt});
  }
  // Cleared before the sync, so a state error read after it comes from this sync and not an
  // earlier one.
  state.clear_state_error();
  if (auth::refresh_auth_state(state)) return json_response(200, ActivateProfileResponse{true, "Profile activated", {}});
  if (auto error = state.state_error()) return json_response(500, ActivateProfileResponse{false, *error, {}});
  // The sync failed without leaving a state error, so this is reported as a server-side
  // verification failure.
  return json_response(502, ActivateProfileResponse{false, "Profile could not be verified with the server", {}});
}

}  // namespace ormavel::daemon::api::handlers
