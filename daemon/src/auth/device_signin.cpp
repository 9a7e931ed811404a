/*
 * Runs the device-code sign-in against the service. start_device_auth holds auth_sync_lock while
 * it checks that no operation or existing sign-in is in the way. It posts the device's
 * description, records the returned device code as the pending sign-in with its deadline, and
 * builds the browser link that carries the local callback address. poll_device_auth looks at the
 * pending sign-in first. It installs a pair already approved through approve; otherwise it asks
 * the service once and maps the answer, or the refused status, onto an AuthPollResponse. approve
 * installs the pair, runs one auth-state sync and clears the pending sign-in once the sync has
 * settled.
 */
#include "auth/device_signin.h"

#include <cmath>
#include <limits>
#include <mutex>

#include "auth/service_request.h"
#include "auth/sync.h"
#include "ormavel/core/api/auth_wire.h"
#include "ormavel/core/api/client.h"
#include "ormavel/core/http/url.h"
#include "ormavel/core/json/record.h"
#include "ormavel/core/log_seam.h"

namespace ormavel::daemon::auth {

namespace http = core::http;
namespace wire = core::api;

namespace {

constexpr std::string_view kAuthLogTarget = "ormavel_daemon::api::handlers::auth";
constexpr std::string_view kBusy = "Finish the active operation before signing in";
constexpr std::string_view kSignedIn = "Log out before signing in to a different account";
constexpr std::string_view kWaitingForProfile = "Authorization approved; waiting for subscriber profile verification";
// The poll interval that StartFailure::record puts into every error record.
constexpr std::uint64_t kErrorInterval = 5;

void log(core::LogLevel level, std::string_view message) { core::log_line(level, kAuthLogTarget, message); }

// The host the local API listens on, as it goes into an address.
std::string callback_host(const core::config::Config& config) {
  std::string host = config.daemon.bind_address;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  if (host == "localhost" || !http::is_loopback_host(host)) host = "127.0.0.1";
  return host;
}

// No organization id means no organization record; a missing name becomes the empty string.
std::optional<AuthOrganization> organization_of(const state::AccountSummary& account) {
  if (!account.organization_id) return std::nullopt;
  return AuthOrganization{*account.organization_id, account.organization_name.value_or(""), account.quota_bytes,
                          account.used_bytes};
}

std::optional<User> user_of(const std::optional<wire::User>& user) {
  if (!user) return std::nullopt;
  return User{user->id.value, user->email, user->name};
}

// A bare answer: only the status and, optionally, the error text are set, and every other field
// stays null.
AuthPollResponse word(std::string status, std::optional<std::string> error = std::nullopt) {
  AuthPollResponse out;
  out.status = std::move(status);
  out.error = std::move(error);
  return out;
}

// The service's error_description is preferred over its short error field.
std::optional<std::string> service_error_text(const wire::LaravelPollResponse& answer) {
  return answer.error_description ? answer.error_description : answer.error;
}

// The approval: the pair goes into the cells, one sync binds it to its
// subscriber's profile, and the sync's outcome decides the answer.
AuthPollResponse approve(const state::AppState& state, const std::string& device_code, state::ApprovedSignIn pair) {
  // Copied before the pair is moved into the state below, so that the success answer can still
  // carry them.
  const std::string device_id = pair.device_id;
  const std::optional<User> user = user_of(pair.user);
  // If the state does not take the pair, the caller sees pending and may poll again.
  if (!state.install_approved_sign_in(device_code, std::move(pair))) return word("pending", std::string(kWaitingForProfile));
  // A failed sync that left no state error counts as not yet settled: the pending sign-in is kept
  // for the next poll. With an error, the sign-in is dropped and the error becomes the answer.
  if (!refresh_auth_state(state)) {
    auto error = state.state_error();
    if (!error) return word("pending", std::string(kWaitingForProfile));
    state.clear_pending_sign_in(device_code);
    return word("error", std::move(*error));
  }
  state.clear_pending_sign_in(device_code);
  log(core::LogLevel::Info, "Device authenticated successfully! Device ID: " + device_id);
  // Both the Account and the Status watchers are told, and only after the pending sign-in has been
  // cleared.
  state.fields().state_changes.send(state::StateChange::Account);
  state.fields().state_changes.send(state::StateChange::Status);
  AuthPollResponse out = word("approved");
  out.device_id = device_id;
  out.user = user;
  // The organization comes from the stored signed-in view read after the sync, not from the
  // service's poll answer.
  if (auto view = state.signed_in_view()) out.organization = organization_of(view->account);
  return out;
}

}  // namespace

// Example: StartFailure{409, kSignedIn} gives {"", kSignedIn, "", 0, 5}.
AuthStartResponse StartFailure::record() const { return AuthStartResponse{"", message, "", 0, kErrorInterval}; }

std::uint64_t whole_seconds(double expires_in) {
  // NaN, zero and negatives give 0. Otherwise the value is truncated, e.g. 12.9 gives 12.
  if (std::isnan(expires_in) || expires_in <= 0) return 0;
  // 2^64 is exact as a double; everything from it up saturates.
  if (expires_in >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(expires_in);
}

core::Clock::SteadyTime deadline_after(core::Clock::SteadyTime now, std::uint64_t seconds) {
  using Time = core::Clock::SteadyTime;
  // Whole seconds left before the clock's last instant. A deadline that would reach or pass it is
  // clamped to Time::max() instead of overflowing.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Time::max() - now).count();
  if (room < 0 || seconds >= static_cast<std::uint64_t>(room)) return Time::max();
  return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

std::expected<AuthStartResponse, StartFailure> start_device_auth(const state::AppState& state, bool add_profile,
                                                                 const MachineIdentity& identity) {
  state::StateFields& f = state.fields();
  // Held for the whole start, so two starts never interleave their checks and their updates to the
  // pending sign-in.
  std::lock_guard sync(f.auth_sync_lock);
  // An update being installed, or any running operation, refuses the start with 409.
  if (f.update_installing.load() || state.current_operation()) {
    return std::unexpected(StartFailure{409, std::string(kBusy)});
  }
  // A stored token counts only while no re-authentication is required. add_profile skips this
  // signed-in check entirely.
  const bool token_held = !f.reauth_required.load() && f.access_token_cell->get().has_value();
  if (!add_profile && (f.authenticated.get() || token_held)) {
    return std::unexpected(StartFailure{409, std::string(kSignedIn)});
  }

  wire::DeviceStartRequest body;
  body.device_name = device_name(identity);
  body.platform = std::string(kPlatformWord);
  body.client_version = std::string(kClientVersion);
  body.hardware_fingerprint = compute_hardware_fingerprint(state.config(), identity);
  // Used only for the log line; an invalid address is skipped here and reported by send_to_service
  // below.
  if (auto url = service_url(state.config(), "/auth/device/start")) {
    log(core::LogLevel::Info, "Starting device auth flow with the cloud service: " + *url);
  }
  auto sent = send_to_service(state, "POST", "/auth/device/start", {}, core::json::to_text(body));
  if (!sent) {
    log(core::LogLevel::Error, "Failed to connect to API: " + sent.error().message());
    // A transport failure becomes 503 with an empty message.
    return std::unexpected(StartFailure{503, ""});
  }
  if (!sent->is_success()) {
    const std::string text = utf8_lossy(sent->body);
    log(core::LogLevel::Error, "API error (" + http::status_with_reason(sent->status) + "): " + text);
    std::string message = text;
    // A JSON error body replaces the raw text with its message, else its error_description, else
    // its error. A body that is not such JSON, or has none of the three, is passed on as it is.
    if (auto error = core::json::from_text<wire::LaravelErrorResponse>(text)) {
      if (auto chosen = error->message ? error->message : error->error_description ? error->error_description : error->error) {
        message = std::move(*chosen);
      }
    }
    return std::unexpected(StartFailure{sent->status, std::move(message)});
  }
  auto answer = core::json::from_text<wire::LaravelStartResponse>(sent->body);
  if (!answer) {
    const std::string text = answer.error().message();
    log(core::LogLevel::Error, "Failed to parse API response: " + text);
    // A 2xx body that does not parse becomes a 500 carrying the parser's reason.
    return std::unexpected(StartFailure{500, "Parse error: " + text});
  }

  const std::uint64_t seconds = whole_seconds(answer->expires_in);
  // The pending sign-in expires at now plus the truncated expires_in, e.g. 899.7 gives 899
  // seconds. The same seconds go back in the answer.
  state.begin_pending_sign_in(answer->device_code, deadline_after(f.options.clock->steady_now(), seconds));
  // The port is the one the local API listens on, taken from api_port.
  const std::string callback =
      "http://" + callback_host(state.config()) + ":" + std::to_string(f.api_port.get()) + "/api/auth/callback";
  // The user code is encoded too: the service chose it, and it must not
  // change what the address says.
  const std::string link = answer->verification_uri + "?code=" + wire::encode_uri_component(answer->user_code) +
                           "&callback_uri=" + wire::encode_uri_component(callback);
  log(core::LogLevel::Info, "Device auth started. User code: " + answer->user_code + ", Verification URI: " + link);
  return AuthStartResponse{answer->device_code, answer->user_code, link, seconds, answer->interval};
}

AuthPollResponse poll_error_response(std::uint16_t status, std::string_view body) {
  // The status used when the body names none: 429 gives pending, 410 expired, 403 denied, and
  // anything else error.
  const std::string fallback = status == 429 ? "pending" : status == 410 ? "expired" : status == 403 ? "denied" : "error";
  const std::string server_error = "Server error: " + std::to_string(status);
  // A body in the poll shape keeps its own status, device id and user. Otherwise an error body
  // supplies only the text, and with neither the text is "Server error: " plus the code, e.g.
  // "Server error: 502".
  if (auto answer = core::json::from_text<wire::LaravelPollResponse>(body)) {
    AuthPollResponse out = word(answer->status.empty() ? fallback : answer->status, service_error_text(*answer));
    out.device_id = answer->device_id;
    out.user = user_of(answer->user);
    return out;
  }
  if (auto error = core::json::from_text<wire::LaravelErrorResponse>(body)) {
    auto text = error->error_description ? error->error_description : error->message ? error->message : error->error;
    return word(fallback, text.value_or(server_error));
  }
  return word(fallback, server_error);
}

AuthPollResponse poll_device_auth(const state::AppState& state, const std::string& device_code) {
  const state::PendingLookup pending = state.find_pending_sign_in(device_code);
  // A device code other than the pending one is answered the way a 410 from the service would be.
  if (pending.kind == state::PendingLookup::Kind::OtherCode) return poll_error_response(410, "{}");
  if (pending.kind == state::PendingLookup::Kind::None) {
    // With nothing pending, an existing sign-in is reported as approved again from the stored
    // view.
    if (auto view = state.signed_in_view()) {
      // The stored sign-in: the access token itself stays in the daemon.
      AuthPollResponse out = word("approved");
      out.device_id = view->device_id;
      out.user = User{view->account.user_id, view->account.user_email, view->account.user_name};
      out.organization = organization_of(view->account);
      return out;
    }
    return word("error", "No active device authorization request");
  }
  // A pair already stored for this code is installed again without a new request to the service.
  if (pending.approved) return approve(state, device_code, *pending.approved);

  // Only the first 8 characters of the device code reach the log.
  log(core::LogLevel::Debug, "Polling auth status for device code: " + device_code.substr(0, 8) + "...");
  auto sent = send_to_service(state, "POST", "/auth/device/poll", {},
                              core::json::to_text(wire::DevicePollRequest{device_code}));
  if (!sent) {
    log(core::LogLevel::Error, "Failed to poll API: " + sent.error().message());
    return word("error", "Connection error: " + sent.error().message());
  }
  const std::string body = utf8_lossy(sent->body);
  log(core::LogLevel::Debug, "Poll response status: " + http::status_with_reason(sent->status));
  if (!sent->is_success()) {
    log(core::LogLevel::Warn, "Poll request failed with status " + http::status_with_reason(sent->status));
    // 400, 403 and 410 end the sign-in, so the pending code is dropped. Other refusals, such as
    // 429, keep it for the next poll.
    if (sent->status == 400 || sent->status == 403 || sent->status == 410) state.clear_pending_sign_in(device_code);
    return poll_error_response(sent->status, body);
  }
  auto answer = core::json::from_text<wire::LaravelPollResponse>(body);
  if (!answer) {
    const std::string text = answer.error().message();
    log(core::LogLevel::Error, "Failed to parse poll response: " + text);
    return word("error", text);
  }
  // These final service states drop the pending sign-in.
  if (answer->status == "denied" || answer->status == "expired" || answer->status == "cancelled") {
    state.clear_pending_sign_in(device_code);
    return word(answer->status, service_error_text(*answer));
  }
  // Approval counts only with both tokens and a device id. An approved answer that lacks any of
  // them falls through to the bare "approved" answer below, and no pair is installed.
  if (answer->status == "approved" && answer->access_token && answer->refresh_token && answer->device_id) {
    return approve(state, device_code,
                   state::ApprovedSignIn{*answer->access_token, *answer->refresh_token, *answer->device_id, answer->user});
  }
  return word(answer->status, service_error_text(*answer));
}

}  // namespace ormavel::daemon::auth
