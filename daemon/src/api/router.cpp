/*
 * Holds the local API route table, the UI-token and update gate, query-string decoding and the
 * ApiRouter handler. The constructor adds each kRoutes entry to table_ and pushes its handler in
 * the same order. A route number from table_ then indexes kRoutes and handlers_ alike. before_body
 * resolves with gating and decides how the body is read. handle resolves again without gating and
 * calls the route's handler. gate_ is read on every gated request: the token string, and the
 * update flag through a pointer it does not own.
 */
#include "api/router.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "ormavel/core/json/reader.h"
#include "ormavel/core/json/value.h"
#include "ormavel/core/random.h"

namespace ormavel::daemon::api {

namespace http = core::http;

namespace {

// Positions here are route numbers. The constructor adds and pushes in this order, and resolve and
// handle index by the match's route, so reordering entries stays consistent only if every table
// stays in this order. Only the final entry skips the token check.
constexpr auto kRoutes = std::to_array<RouteEntry>({
    {"GET", "/api/status", "get_status_handler"},
    {"POST", "/api/status/sync", "sync_status_handler"},
    {"POST", "/api/update/prepare", "prepare_update_handler"},
    {"POST", "/api/update/resume", "resume_update_handler"},
    {"GET", "/api/profiles", "get_profiles_handler"},
    {"POST", "/api/profiles/activate", "activate_profile_handler", BodyUse::Json},
    {"GET", "/api/activity", "get_activity_handler"},
    {"POST", "/api/cancel", "cancel_operation_handler"},
    {"POST", "/api/auth/start", "start_auth_handler", BodyUse::OptionalJson},
    {"POST", "/api/auth/poll", "poll_auth_handler", BodyUse::Json},
    {"POST", "/api/auth/logout", "logout_handler"},
    {"GET", "/api/backup-sets", "list_backup_sets_handler"},
    {"POST", "/api/backup-sets", "create_backup_set_handler", BodyUse::Json},
    {"PUT", "/api/backup-sets/:id", "update_backup_set_handler", BodyUse::Json},
    {"DELETE", "/api/backup-sets/:id", "delete_backup_set_handler"},
    {"POST", "/api/backup-sets/:id/run", "run_backup_set_handler"},
    {"POST", "/api/backup-sets/run-all", "run_all_backup_sets_handler"},
    {"POST", "/api/backup-sets/:id/pause", "pause_backup_set_handler"},
    {"POST", "/api/backup-sets/:id/resume", "resume_backup_set_handler"},
    {"GET", "/api/backup-sets/:id/snapshots", "list_snapshots"},
    {"DELETE", "/api/snapshots/:id", "delete_snapshot_handler"},
    {"POST", "/api/snapshots/:id/browse", "browse_snapshot_handler", BodyUse::Json},
    {"GET", "/api/other-device-sets", "other_device_sets_handler"},
    {"POST", "/api/restore", "restore_handler", BodyUse::Json},
    {"POST", "/api/auth/cancel", "cancel_auth_handler"},
    {"GET", "/api/guide", "get_guide_handler"},
    {"PUT", "/api/guide/wizard", "set_guide_wizard_handler", BodyUse::Json},
    {"PUT", "/api/guide/tours/:tour", "mark_guide_tour_seen_handler"},
    {"PUT", "/api/guide/checklist", "set_guide_checklist_handler", BodyUse::Json},
    {"GET", "/api/settings", "get_settings_handler"},
    {"PUT", "/api/settings", "update_settings_handler", BodyUse::Json},
    {"PUT", "/api/settings/language", "set_language_handler", BodyUse::Json},
    {"GET", "/api/recovery-phrase", "export_recovery_phrase_handler"},
    {"POST", "/api/recovery-phrase", "import_recovery_phrase_handler", BodyUse::Json},
    {"GET", "/api/auth/callback", "auth_callback_handler", BodyUse::None, false},
});

// Compared for exact equality with the target's path, so "/api/status/sync" stays closed during an
// update.
constexpr std::array<std::string_view, 3> kOpenDuringUpdate = {"/api/update/prepare", "/api/update/resume",
                                                               "/api/status"};

// Used only while building the router, where a bad pattern or a stray handler name makes the table
// unusable.
[[noreturn]] void programming_error(std::string_view what) {
  std::fprintf(stderr, "route table: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// Stands in for every route whose handler name was not registered.
http::ServerResponse not_implemented(const RouteCall&) { return json_error(501, "Not implemented"); }

// Accepts tab and bytes 32–126, the same alphabet is_json_content_type requires.
bool visible_text(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

// Form decoding of one name or value: "+" is a blank, then percent escapes.
std::string form_decode(std::string_view text) {
  // '+' is replaced before percent decoding, so an escaped plus survives: "a+b%2Bc" becomes "a
  // b+c".
  std::string plus_as_blank(text);
  std::replace(plus_as_blank.begin(), plus_as_blank.end(), '+', ' ');
  const std::string bytes = http::percent_decode(plus_as_blank);
  std::string out;
  out.reserve(bytes.size());
  std::string_view rest = bytes;
  while (!rest.empty()) {
    // utf8_sequence reports either a valid sequence length or, through `invalid`, how many bytes
    // to skip. Each invalid run is replaced by one fixed three-byte sequence.
    std::size_t invalid = 0;
    const std::size_t valid = core::json::utf8_sequence(rest, invalid);
    if (valid > 0) {
      out.append(rest.substr(0, valid));
      rest.remove_prefix(valid);
    } else {
      out += "\xEF\xBF\xBD";
      rest.remove_prefix(invalid);
    }
  }
  return out;
}

}  // namespace

std::span<const RouteEntry> route_entries() { return kRoutes; }

http::ServerResponse json_error(unsigned status, std::string_view message) {
  return json_response(status,
                       core::json::Value(core::json::Value::Object{{"error", core::json::Value(std::string(message))}}));
}

// Linear scan where the first parameter with the name wins. An absent name and an empty value both
// give "".
std::string_view RouteCall::param(std::string_view name) const {
  for (const auto& p : params) {
    if (p.name == name) return p.value;
  }
  return {};
}

// Taken from the raw, undecoded target; everything after the first "?" is returned.
std::string_view RouteCall::query() const {
  const std::string_view target = request.head.target;
  const std::size_t mark = target.find('?');
  return mark == std::string_view::npos ? std::string_view{} : target.substr(mark + 1);
}

// Splits on '&', then on the first '=' of each pair. "a=1&&b&c=x=y" gives (a,1), (b,""),
// (c,"x=y"), and the empty segment is dropped.
std::vector<std::pair<std::string, std::string>> decode_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> fields;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // The view is advanced before the empty-pair check so that `continue` cannot loop on the same
    // segment.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      fields.emplace_back(form_decode(pair), std::string());
    } else {
      fields.emplace_back(form_decode(pair.substr(0, eq)), form_decode(pair.substr(eq + 1)));
    }
  }
  return fields;
}

http::ServerResponse query_rejection(std::string_view detail) {
  return http::ServerResponse::text(400, "Failed to deserialize query string: " + std::string(detail));
}

http::ServerResponse invalid_url(std::string_view detail) {
  return http::ServerResponse::text(400, "Invalid URL: " + std::string(detail));
}

std::optional<http::ServerResponse> ui_token_middleware(const GateState& gate, const http::RequestHead& head) {
  const auto token = head.header(kUiTokenHeader);
  const std::string_view expected = gate.local_api_token;
  // Every refusal looks the same to the caller, whichever test refused.
  if (!token || !visible_text(*token) || token->size() != expected.size() ||
      !core::constant_time_equal(*token, expected))
    return http::ServerResponse::empty(401);
  // The token is checked before the update flag, so a caller without a valid token gets 401 even
  // while an update installs. A null flag pointer disables the update gate.
  if (gate.update_installing == nullptr || !gate.update_installing->load(std::memory_order_relaxed)) return std::nullopt;
  const std::string_view path = http::target_path(head.target);
  for (std::string_view open : kOpenDuringUpdate) {
    if (path == open) return std::nullopt;
  }
  return http::ServerResponse::empty(503);
}

// `handlers` is a local copy, and each name is erased once its route takes it. A second route with
// the same handler name therefore gets not_implemented. Any name left over matches no route and
// aborts.
ApiRouter::ApiRouter(GateState gate, RouteHandlers handlers) : gate_(std::move(gate)) {
  for (const RouteEntry& route : kRoutes) {
    auto added = table_.add(std::string(route.method), route.pattern);
    if (!added) programming_error(added.error().message());
    auto found = handlers.find(route.handler);
    if (found == handlers.end()) {
      handlers_.push_back(not_implemented);
    } else {
      handlers_.push_back(std::move(found->second));
      handlers.erase(found);
    }
  }
  if (!handlers.empty()) programming_error("no route for handler " + handlers.begin()->first);
}

std::expected<ApiRouter::Resolved, http::ServerResponse> ApiRouter::resolve(const http::RequestHead& head,
                                                                      bool gate) const {
  http::RouteResult result = table_.match(head.method, head.target);
  // Unknown paths answer 404 before any token check, so they need no token.
  if (std::holds_alternative<http::NotFound>(result)) return std::unexpected(http::ServerResponse::empty(404));

  bool token_checked = true;
  if (const auto* match = std::get_if<http::RouteMatch>(&result)) {
    token_checked = kRoutes[match->route].token_checked;
  } else {
    // For a 405 the protection comes from the entries sharing the matched pattern; the last such
    // entry decides.
    const auto& pattern = std::get<http::MethodNotAllowed>(result).pattern;
    for (const RouteEntry& route : kRoutes) {
      if (route.pattern == pattern) token_checked = route.token_checked;
    }
  }
  // handle passes gate=false, so the token and update flag are tested once per request, in
  // before_body.
  if (gate && token_checked) {
    if (auto refusal = ui_token_middleware(gate_, head)) return std::unexpected(std::move(*refusal));
  }

  // The 405 comes after the gate, so a protected path with a wrong method still needs a valid
  // token.
  if (const auto* wrong = std::get_if<http::MethodNotAllowed>(&result)) {
    http::ServerResponse answer = http::ServerResponse::empty(405);
    answer.headers.push_back({"allow", wrong->allow});
    return std::unexpected(std::move(answer));
  }
  auto& match = std::get<http::RouteMatch>(result);
  // A failure decoding the path parameters answers 400 "Invalid URL: …" with the decoder's
  // message.
  if (auto decoded = http::decode_params(match.params); !decoded) return std::unexpected(invalid_url(decoded.error().message()));
  return Resolved{match.route, std::move(match.params)};
}

// Everything here runs on the head alone, so every refusal is answered before a body byte is read.
http::BodyDecision ApiRouter::before_body(const http::RequestHead& head) {
  auto resolved = resolve(head, true);
  if (!resolved) return http::BodyDecision::respond(std::move(resolved.error()));
  switch (kRoutes[resolved->route].body) {
    case BodyUse::Json:
      if (!is_json_content_type(head.header("content-type")))
        return http::BodyDecision::respond(BodyRejection{BodyRejection::Kind::WrongContentType, {}}.to_response());
      // JSON routes read up to the limit without tolerance; check_body then refuses a body marked
      // over the limit with 413.
      return http::BodyDecision::read(MAX_JSON_BODY_BYTES);
    case BodyUse::OptionalJson:
    case BodyUse::None: {
      // An oversized body is passed on as such: for these routes it is never an error.
      http::BodyDecision decision = http::BodyDecision::read(MAX_JSON_BODY_BYTES);
      // With tolerance the request goes on to its handler, where read_optional_json_body yields no
      // record for an oversized body.
      decision.tolerate_over_limit = true;
      return decision;
    }
  }
  // Reached only for a BodyUse value outside its named members.
  return http::BodyDecision::read(MAX_JSON_BODY_BYTES);
}

// The route is resolved again because before_body keeps no per-request state. Gating is skipped
// because before_body already passed this request.
http::ServerResponse ApiRouter::handle(http::ServerRequest request) {
  auto resolved = resolve(request.head, false);
  if (!resolved) return std::move(resolved.error());
  // RouteCall holds a reference to `request`, which lives until the handler returns.
  const RouteCall call{request, std::move(resolved->params)};
  return handlers_[resolved->route](call);
}

std::shared_ptr<ApiRouter> build_router(GateState gate, RouteHandlers handlers) {
  return std::make_shared<ApiRouter>(std::move(gate), std::move(handlers));
}

}  // namespace ormavel::daemon::api
