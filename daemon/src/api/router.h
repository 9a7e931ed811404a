// The local API's route table and the request handler the HTTP server core
// serves it through.
//
// A request is taken in this order: path match on the raw target (unknown
// path: 404), then, for the protected routes, the UI-token check (401) and the
// update-mode gate (503), then the method (405 with Allow), the path
// parameters (400 "Invalid URL: …"), the content type of a JSON body (415) —
// all before any body byte is read — and finally the route's handler.
//
// Route handlers are registered by name; a route whose handler is not
// registered answers 501 with {"error":"Not implemented"}. A built router is
// immutable and serves requests from any number of threads at once.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/request_bodies.h"
#include "ormavel/core/http/router.h"
#include "ormavel/core/http/server.h"

namespace ormavel::daemon::api {

inline constexpr std::string_view kUiTokenHeader = "x-ormavel-ui-token";

enum class BodyUse {
  None,          // the body is never read
  Json,          // read_json_body: the content type is checked before the body is read
  OptionalJson,  // read_optional_json_body: nothing about the body is ever refused
};

struct RouteEntry {
  std::string_view method;
  std::string_view pattern;
  std::string_view handler;  // the name a handler is registered under
  BodyUse body = BodyUse::None;
  bool token_checked = true;
};

// The 35 routes in registration order: 34 protected, then the sign-in callback.
std::span<const RouteEntry> route_entries();

// What a route handler receives besides its JSON body.
struct RouteCall {
  const core::http::ServerRequest& request;
  std::vector<core::http::PathParam> params;  // percent-decoded

  // The decoded value of a parameter of the route's pattern ("" for another name).
  std::string_view param(std::string_view name) const;
  // The raw query string (after "?"), "" without one.
  std::string_view query() const;
};

using RouteHandler = std::function<core::http::ServerResponse(const RouteCall&)>;
using RouteHandlers = std::map<std::string, RouteHandler, std::less<>>;

// A compact JSON answer, keys in declared order, as "application/json".
template <class T>
core::http::ServerResponse json_response(unsigned status, const T& value) {
  return core::http::ServerResponse{status, {{"content-type", "application/json"}}, core::json::to_text(value), {}};
}

// The compact object {"error": message} as "application/json".
core::http::ServerResponse json_error(unsigned status, std::string_view message);

// A handler of a route with a required JSON body of type T: a body that
// cannot be taken is answered with its rejection and `fn` never runs.
template <class T>
RouteHandler with_body(std::function<core::http::ServerResponse(const RouteCall&, T)> fn) {
  return [fn = std::move(fn)](const RouteCall& call) {
    auto body = read_json_body<T>(call.request);
    if (!body) return body.error().to_response();
    return fn(call, std::move(*body));
  };
}

// A handler of a route whose body is optional: no record for any rejection.
template <class T>
RouteHandler with_optional_body(std::function<core::http::ServerResponse(const RouteCall&, std::optional<T>)> fn) {
  return [fn = std::move(fn)](const RouteCall& call) { return fn(call, read_optional_json_body<T>(call.request)); };
}

// The form fields of a URL-encoded query ("+" is a blank, percent escapes
// decoded, invalid UTF-8 replaced by U+FFFD), in order, duplicates kept; a
// field without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> decode_query(std::string_view query);
// 400 "Failed to deserialize query string: <detail>".
core::http::ServerResponse query_rejection(std::string_view detail);
// 400 "Invalid URL: <detail>".
core::http::ServerResponse invalid_url(std::string_view detail);

// What the UI-token check and the update gate read. The token never changes
// after start-up; the flag is owned by the shared state and must outlive the router.
struct GateState {
  std::string local_api_token;
  const std::atomic<bool>* update_installing = nullptr;
};

// The token check and update gate for a protected route: nullopt lets the
// request pass; otherwise a bare 401 (missing, non-visible or wrong token,
// compared in constant time) or 503 (update installing and the path is not
// one of "/api/update/prepare", "/api/update/resume", "/api/status").
std::optional<core::http::ServerResponse> ui_token_middleware(const GateState& gate,
                                                              const core::http::RequestHead& head);

class ApiRouter final : public core::http::Handler {
 public:
  ApiRouter(GateState gate, RouteHandlers handlers);

  core::http::BodyDecision before_body(const core::http::RequestHead& head) override;
  // REQUIRES: before_body let the request through (it does not gate again, so a
  // request that passed runs to its end whatever the update flag does meanwhile).
  core::http::ServerResponse handle(core::http::ServerRequest request) override;

 private:
  struct Resolved {
    std::size_t route = 0;
    std::vector<core::http::PathParam> params;
  };
  // The route and decoded parameters, or the answer that ends the request.
  std::expected<Resolved, core::http::ServerResponse> resolve(const core::http::RequestHead& head, bool gate) const;

  GateState gate_;
  core::http::RouteTable table_;
  std::vector<RouteHandler> handlers_;  // by route number
};

// The finished router for the server core. Handlers not named in `handlers`
// answer 501; a name that matches no route is a programming error (aborts).
std::shared_ptr<ApiRouter> build_router(GateState gate, RouteHandlers handlers);

}  // namespace ormavel::daemon::api
