// The HTTP face of the simulator: one route table for the API, the storage
// addresses, the confirmation page and the control API; every request but a
// control call is logged, then checked against the scripted faults, then
// handed to the model.
#include "ormavel/cloudsim/cloud_sim.h"

#include <deque>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <deque>
#include <fmt/format.h>

#include "api_routes.h"
#include "control_routes.h"
#include "ormavel/core/http/router.h"
#include "ormavel/core/http/server.h"
#include "ormavel/core/text/html_escape.h"

namespace ormavel::cloudsim {
namespace {

using core::http::Header;
using core::http::PathParam;
using core::http::ServerRequest;
using core::http::ServerResponse;

// Storage bodies are whole sealed chunks and manifests can be long.
constexpr std::uint64_t kBodyLimit = 64 * 1024 * 1024;
constexpr std::uint64_t kControlBodyLimit = 64 * 1024;

// Compares two strings byte by byte, ignoring ASCII case, and checks the lengths first. Each byte
// is cast to unsigned char before std::tolower, because a negative char value is undefined there.
// For example "content-type" equals "Content-Type", but "Host" never equals "Hosts".
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Returns the value of the first header whose name matches case-insensitively, so a repeated
// header yields only its first value. The view points into headers and is valid only while that
// list lives.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

using core::text::escape_html;

// The title is escaped and used twice, as the <title> and the <h1> (both are {0}). body_html goes
// in unescaped, so every caller must escape the values it puts into it.
ServerResponse html_response(unsigned status, std::string_view title, std::string_view body_html) {
  return ServerResponse{status,
                  {{"Content-Type", "text/html; charset=utf-8"}},
                  fmt::format("<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>{0}</title>"
                              "</head><body><h1>{0}</h1>{1}</body></html>\n",
                              escape_html(title), body_html),
                  {}};
}

// Copies the name/value pairs in order, so a logged entry keeps the request's header order and any
// duplicates.
HeaderList header_list(const std::vector<Header>& headers) {
  HeaderList out;
  for (const Header& h : headers) out.emplace_back(h.name, h.value);
  return out;
}

std::vector<Header> headers_of(const ScriptedFault& fault) {
  std::vector<Header> out;
  for (const auto& [name, value] : fault.headers) out.push_back({name, value});
  return out;
}

// A Content-Type header is added only when the answer names one; an empty content_type leaves the
// response without that header.
ServerResponse from_answer(ApiAnswer answer) {
  ServerResponse r{answer.status, {}, std::move(answer.body), {}};
  if (!answer.content_type.empty()) r.headers.push_back({"Content-Type", answer.content_type});
  return r;
}

ServerResponse error_response(const ServiceError& e) { return from_answer(error_answer(e)); }

using Service = CloudSim::Service;

// Holds what a route handler gets. request is a non-const reference even inside a const Call,
// which is what lets storage_request move the body out.
struct Call {
  ServerRequest& request;  // a route may take the body over
  ApiCall api;
  std::optional<std::string> query_value(std::string_view name) const {
    return api.query_value(name);
  }
};

// handle and control index routes_ with the route number from table_.match. add pushes each entry
// right after registering it in the table, so the two stay in the same order. Kind decides whether
// the API prefix is prepended and whether control() will serve the route.
struct Route {
  enum class Kind { Api, Plain, Control };
  std::string method;
  std::string pattern;  // without the API prefix for API routes
  Kind kind = Kind::Api;
  std::function<ServerResponse(Service&, const Call&)> serve;
};

// 0 for a connection closed before any byte of the answer.
unsigned logged_status(const ServerResponse& response) {
  // A Close with no after_body_bytes sends nothing, which is logged as 0. A Reset, or a Close
  // after some body bytes, is logged with the status the response carries.
  const auto& fault = response.fault;
  if (fault && fault->kind == core::http::Fault::Kind::Close && !fault->after_body_bytes) return 0;
  return response.status;
}

}  // namespace

// The system's clock moved forward by every advance so far.
class ShiftedClock final : public core::Clock {
 public:
  // The wall clock and the steady clock both get the same shift, so after advance(60s) each reads
  // 60 seconds ahead of the system.
  WallTime wall_now() const override { return core::system_clock().wall_now() + shift(); }
  SteadyTime steady_now() const override { return core::system_clock().steady_now() + shift(); }
  // Sleeping is not shifted: it waits real time, and a later advance does not shorten a sleep
  // already in progress.
  bool sleep_for(Duration duration, std::stop_token stop) override {
    return core::system_clock().sleep_for(duration, std::move(stop));
  }
  // The shift is kept as a raw tick count in an atomic, so advance and the readers need no lock.
  void advance(Duration by) { shift_ += by.count(); }

 private:
  Duration shift() const { return Duration(shift_.load()); }
  std::atomic<Duration::rep> shift_{0};
};

class CloudSim::Service final : public core::http::Handler {
 public:
  // logged_requests_ is clamped to at least 1. Even a bound of 0 keeps the newest entry, so
  // set_logged_status still finds the call being served.
  Service(CloudSim& sim, bool control_open, const SimOptions& options)
      : sim_(sim),
        control_open_(control_open),
        on_request_(options.on_request),
        logged_body_requests_(options.logged_body_requests),
        logged_body_bytes_(options.logged_body_bytes),
        logged_requests_(std::max<std::size_t>(options.logged_requests, 1)) {
    build_routes();
  }

  // Runs before any body byte is read. Paths outside the control prefix may send up to 64 MiB.
  // Control paths get 64 KiB, or an immediate 403 without reading the body when control is not
  // open.
  core::http::BodyDecision before_body(const core::http::RequestHead& head) override {
    if (!core::http::target_path(head.target).starts_with(kControlPrefix)) {
      return core::http::BodyDecision::read(kBodyLimit);
    }
    if (!control_open_) {
      return core::http::BodyDecision::respond(
          from_answer(control_error(403, "The control API answers only on a loopback address.")));
    }
    return core::http::BodyDecision::read(kControlBodyLimit);
  }

  // Control paths branch off before logging. Every other request is matched, logged, answered
  // (scripted faults first, then the model), and only then has its status patched into the log
  // entry. The logged route name is the route's own pattern for a match, the table's pattern for a
  // 405, and empty when nothing matched.
  ServerResponse handle(ServerRequest request) override {
    const std::string_view path = core::http::target_path(request.head.target);
    if (path.starts_with(kControlPrefix)) return control(request);
    const auto matched = table_.match(request.head.method, request.head.target);
    const auto* match = std::get_if<core::http::RouteMatch>(&matched);
    const Route* route = match ? &routes_[match->route] : nullptr;
    const auto* other = std::get_if<core::http::MethodNotAllowed>(&matched);
    const std::string route_name = route ? display_pattern(*route) : other ? other->pattern : std::string();
    const std::uint64_t entry = log(request, path, route_name);
    ServerResponse response = answer(request, match, route, other);
    set_logged_status(entry, logged_status(response));
    return response;
  }

  CloudModel& model() { return *sim_.model_; }
  CloudSim& sim() { return sim_; }

  // Copies the log under the lock, so the caller gets a snapshot that later requests do not
  // change.
  std::vector<LoggedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return std::vector<LoggedRequest>(log_.begin(), log_.end());
  }
  std::uint64_t dropped_requests() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }
  // log_base_ jumps to next_log_id_. Calls still being served then hold ids below the base, and
  // set_logged_status ignores them. The detail counters restart with the emptied log.
  void clear_requests() {
    std::lock_guard lock(mutex_);
    log_.clear();
    log_base_ = next_log_id_;
    dropped_ = 0;
    detailed_from_ = 0;
    detailed_bytes_ = 0;
  }
  // New faults go to the end of the list. strike walks it in order, and the first fault that fires
  // decides the call.
  void add_fault(ScriptedFault fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back({std::move(fault), 0});
  }
  // released_ is reset so that Hold faults added later hold again. Bumping fault_generation_ wakes
  // every call held now, because each one compares against the generation it saw.
  void clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
    released_ = false;
    // Calls held by the faults just removed go on.
    ++fault_generation_;
    held_changed_.notify_all();
  }
  // The release is sticky: until clear_faults, every held call and every later Hold passes
  // straight through.
  void release_holds() {
    std::lock_guard lock(mutex_);
    released_ = true;
    held_changed_.notify_all();
  }
  std::size_t held_calls() const {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  // calls counts the calls that matched this fault's method, route and path, including those
  // outside its on_call/times window.
  struct ActiveFault {
    ScriptedFault fault;
    std::size_t calls = 0;
  };

  static std::string display_pattern(const Route& route) { return route.pattern; }

  // A 405 carries the table's Allow value, and no route gives a 404. Faults strike before the
  // parameters are decoded and before the token is read, so a faulted route answers as scripted
  // even for malformed or anonymous calls.
  ServerResponse answer(ServerRequest& request, const core::http::RouteMatch* match,
                        const Route* route, const core::http::MethodNotAllowed* other) {
    if (other) {
      ServerResponse r = error_response(ServiceError{405, "method_not_allowed", "Method not allowed.", {}});
      r.headers.push_back({"Allow", other->allow});
      return r;
    }
    if (!route) return error_response(errors::not_found("Route"));

    const std::string_view path = core::http::target_path(request.head.target);
    // A Hold or Delay yields nullopt, and the call then carries on to its route as usual.
    if (auto faulted = strike(request.head.method, route->pattern, path)) return std::move(*faulted);

    Call call{request, ApiCall{match->params, query_items(request.head.target), {}, request.body}};
    if (!core::http::decode_params(call.api.params)) {
      return error_response(errors::invalid("Invalid path parameter."));
    }
    if (const auto auth = request.head.header("Authorization")) {
      // The token is everything after the 7-character "Bearer " prefix. The prefix check is
      // case-sensitive, so "bearer abc" leaves the token unset.
      if (auth->starts_with("Bearer ")) call.api.token = std::string(auth->substr(7));
    }
    return route->serve(*this, call);
  }

  // Control calls are neither logged nor struck by faults: they steer the
  // simulator rather than use the service.
  ServerResponse control(ServerRequest& request) {
    // Uses the same table as the API. A control-prefixed path that lands on a non-Control route
    // gets a 404 below instead of being served.
    const auto matched = table_.match(request.head.method, request.head.target);
    const auto* match = std::get_if<core::http::RouteMatch>(&matched);
    if (const auto* other = std::get_if<core::http::MethodNotAllowed>(&matched)) {
      ServerResponse r = from_answer(control_error(405, "Method not allowed."));
      r.headers.push_back({"Allow", other->allow});
      return r;
    }
    if (!match || routes_[match->route].kind != Route::Kind::Control) {
      return from_answer(control_error(404, "No such control route."));
    }
    // Control calls get no query items and no token, only the path parameters and the body.
    Call call{request, ApiCall{match->params, {}, {}, request.body}};
    if (!core::http::decode_params(call.api.params)) {
      return from_answer(control_error(400, "Invalid path parameter."));
    }
    return routes_[match->route].serve(*this, call);
  }

  // Logs the request and returns its entry's id.
  std::uint64_t log(const ServerRequest& request, std::string_view path, std::string route) {
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      id = next_log_id_++;
      LoggedRequest& entry = log_.emplace_back();
      entry.method = request.head.method;
      entry.path = std::string(path);
      entry.target = request.head.target;
      entry.time = sim_.clock_->wall_now();
      entry.route = std::move(route);
      // A body that could never be among the kept ones is not copied at all.
      if (logged_body_requests_ > 0 && request.body.size() <= logged_body_bytes_) {
        entry.headers = header_list(request.head.headers);
        entry.body = request.body;
        detailed_bytes_ += entry.body.size();
      }
      // Every entry from detailed_from_ onward counts toward the detailed window, even one whose
      // body was too big to keep. Headers and bodies are freed from the oldest until both bounds
      // hold. Swapping with empty objects releases their memory. For example, with
      // logged_body_requests_ 2 and three detailed entries, detailed_from_ moves by one and the
      // first entry loses its body.
      while (log_.size() - detailed_from_ > logged_body_requests_ || detailed_bytes_ > logged_body_bytes_) {
        LoggedRequest& oldest = log_[detailed_from_++];
        detailed_bytes_ -= oldest.body.size();
        HeaderList().swap(oldest.headers);
        std::string().swap(oldest.body);
      }
      // Whole entries leave the front once the log exceeds logged_requests_. If the front entry is
      // still detailed, its body bytes leave the budget. Otherwise detailed_from_ moves down one
      // so it keeps pointing at the same entry.
      while (log_.size() > logged_requests_) {
        if (detailed_from_ == 0) {
          detailed_bytes_ -= log_.front().body.size();
        } else {
          --detailed_from_;
        }
        log_.pop_front();
        ++log_base_;
        ++dropped_;
      }
    }
    // The callback runs after mutex_ is released, so it is never called while the log is locked.
    if (on_request_) on_request_(request.head.method, path);
    return id;
  }

  void set_logged_status(std::uint64_t id, unsigned status) {
    std::lock_guard lock(mutex_);
    // Gone when the log was cleared while the call was served.
    if (id >= log_base_ && id - log_base_ < log_.size()) log_[id - log_base_].status = status;
  }

  // The answer of a fault that strikes this call; a Hold or Delay waits here
  // and lets the call go on.
  std::optional<ServerResponse> strike(const std::string& method, const std::string& route,
                                       std::string_view path) {
    // A unique_lock is needed because a Hold waits on the condition variable with it and a Delay
    // unlocks it before sleeping.
    std::unique_lock lock(mutex_);
    for (ActiveFault& active : faults_) {
      const ScriptedFault& f = active.fault;
      // An empty route or method matches any call, and an empty path_prefix matches every path.
      if ((!f.route.empty() && f.route != route) || !path.starts_with(f.path_prefix) ||
          (!f.method.empty() && f.method != method)) {
        continue;
      }
      // A fault fires on the calls numbered from on_call up to, but not including, on_call +
      // times; times 0 means it never stops. For example, with on_call 2 and times 1, the first
      // matching call passes, the second is struck and the third passes. Once a fault fires, the
      // faults after it are not checked, and their counters do not move for that call.
      const std::size_t n = ++active.calls;
      if (n < f.on_call || (f.times != 0 && n >= f.on_call + f.times)) continue;
      switch (f.kind) {
        case ScriptedFault::Kind::Status:
          return ServerResponse{f.status, headers_of(f), f.body, {}};
        case ScriptedFault::Kind::Drop: {
          // The connection is closed before any byte is sent, so the 500 never reaches the client
          // and the log records 0.
          ServerResponse r = ServerResponse::empty(500);
          r.fault = core::http::Fault{core::http::Fault::Kind::Close, std::nullopt, {}};
          return r;
        }
        case ScriptedFault::Kind::Reset: {
          // Sends the scripted status, headers and after_body_bytes of the body, then resets the
          // connection.
          ServerResponse r{f.status, headers_of(f), f.body, {}};
          r.fault = core::http::Fault{core::http::Fault::Kind::Reset, f.after_body_bytes, {}};
          return r;
        }
        case ScriptedFault::Kind::Hold: {
          // held_ is raised while the call waits, so held_calls reports it.
          ++held_;
          held_changed_.notify_all();
          // The wait releases mutex_. It ends on release_holds, or when clear_faults changes the
          // generation this call saw. After waking, no other fault is checked for this call.
          const std::size_t generation = fault_generation_;
          held_changed_.wait(lock, [&] { return released_ || fault_generation_ != generation; });
          --held_;
          return std::nullopt;
        }
        case ScriptedFault::Kind::Delay: {
          // The delay is copied before unlocking, because faults_ may change once the lock is
          // gone. The sleep uses the simulator's clock, and the function returns without touching
          // faults_ again.
          const auto delay = f.delay;
          lock.unlock();
          sim_.clock_->sleep_for(delay);
          return std::nullopt;
        }
      }
    }
    return std::nullopt;
  }

  // API patterns are registered with kApiPrefix in front, while routes_ keeps the bare pattern for
  // the log. Plain and Control patterns are registered as given.
  void add(std::string method, std::string pattern, Route::Kind kind,
           std::function<ServerResponse(Service&, const Call&)> serve) {
    const std::string full = kind == Route::Kind::Api ? std::string(kApiPrefix) + pattern : pattern;
    // The table is fixed at build time; a clash is a programming error.
    if (!table_.add(method, full)) std::abort();
    routes_.push_back(Route{std::move(method), std::move(pattern), kind, std::move(serve)});
  }

  void build_routes();

  CloudSim& sim_;
  const bool control_open_;
  std::function<void(std::string_view, std::string_view)> on_request_;
  core::http::RouteTable table_;
  std::vector<Route> routes_;

  mutable std::mutex mutex_;
  std::condition_variable held_changed_;
  std::deque<LoggedRequest> log_;
  std::uint64_t dropped_ = 0;  // left the front of log_ for its bound
  std::uint64_t next_log_id_ = 0;
  std::uint64_t log_base_ = 0;  // the id of log_[0]
  // log_[detailed_from_] and later entries hold their headers and bodies.
  std::size_t detailed_from_ = 0;
  std::size_t detailed_bytes_ = 0;
  std::size_t logged_body_requests_;
  std::size_t logged_body_bytes_;
  std::size_t logged_requests_;
  std::vector<ActiveFault> faults_;
  bool released_ = false;
  std::size_t held_ = 0;
  std::size_t fault_generation_ = 0;
};

namespace {

// Builds two GET forms. Approve shows the code in an editable field, and Deny sends it hidden.
// Each value taken from the query is escaped, because html_response inserts the body unescaped.
ServerResponse confirmation_page(Service&, const Call& call) {
  const std::string code = call.query_value("code").value_or("");
  const std::string callback = call.query_value("callback_uri").value_or("");
  const std::string hidden = fmt::format(
      "<input type=\"hidden\" name=\"code\" value=\"{}\">"
      "<input type=\"hidden\" name=\"callback_uri\" value=\"{}\">",
      escape_html(code), escape_html(callback));
  const std::string form = fmt::format(
      "<form method=\"get\" action=\"{0}/approve\"><label>Code <input name=\"code\" value=\"{1}\">"
      "</label><input type=\"hidden\" name=\"callback_uri\" value=\"{2}\">"
      "<button type=\"submit\">Approve</button></form>"
      "<form method=\"get\" action=\"{0}/deny\">{3}<button type=\"submit\">Deny</button></form>",
      kActivatePath, escape_html(code), escape_html(callback), hidden);
  return html_response(200, "Confirm the sign-in of your device", form);
}

// A failed approve or deny answers with the status of the model's error. A redirect happens only
// for an approval whose callback_uri passes is_local_callback; every other case gets a plain page.
ServerResponse confirm(Service& s, const Call& call, bool approve) {
  const std::string code = call.query_value("code").value_or("");
  const auto done = approve ? s.sim().approve_device(code) : s.sim().deny_device(code);
  if (!done) return html_response(static_cast<unsigned>(done.error().status), "Sign-in not found",
                                  "<p>This code is unknown or has lapsed.</p>");
  const auto callback = call.query_value("callback_uri");
  if (approve && callback && is_local_callback(*callback)) {
    ServerResponse r = ServerResponse::empty(302);
    r.headers.push_back({"Location", *callback});
    return r;
  }
  return html_response(200, approve ? "Device approved" : "Sign-in denied",
                       "<p>You may close this page.</p>");
}

// Takes the request's body over: nothing reads it after the storage route.
StorageRequest storage_request(const Call& call) {
  // Content-Length is set only when the whole header parses as an unsigned decimal, so "12abc" or
  // "-1" leaves it unset. The body is moved out of the live request.
  StorageRequest r{call.request.head.method, call.request.head.target, std::nullopt, std::nullopt,
                   std::move(call.request.body)};
  if (const auto length = call.request.head.header("Content-Length")) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
    if (ec == std::errc{} && end == length->data() + length->size()) r.content_length = value;
  }
  if (const auto hash = call.request.head.header("X-Chunk-Hash")) r.chunk_hash = std::string(*hash);
  return r;
}

}  // namespace

// Each lambda keeps a reference to its route entry, so the lists that api_routes() and
// control_routes() return must outlive this Service.
void CloudSim::Service::build_routes() {
  using Kind = Route::Kind;
  for (const ApiRoute& route : api_routes()) {
    add(route.method, route.pattern, Kind::Api, [&route](Service& s, const Call& c) {
      return from_answer(route.serve(s.model(), c.api));
    });
  }
  for (const ControlRoute& route : control_routes()) {
    add(route.method, route.pattern, Kind::Control, [&route](Service& s, const Call& c) {
      return from_answer(route.serve(s.sim(), c.api));
    });
  }

  // ---- storage addresses ----
  const std::string chunk_route = std::string(kStoragePathPrefix) + ":chunk_id";
  // The model's result is turned into an answer with an empty body, or into its error.
  add("PUT", chunk_route, Kind::Plain, [](Service& s, const Call& c) {
    return from_answer(empty_answer(s.model().storage_put(storage_request(c))));
  });
  add("GET", chunk_route, Kind::Plain, [](Service& s, const Call& c) {
    // The stored chunk goes into shared_body, and body stays empty.
    auto body = s.model().storage_get_shared(storage_request(c));
    if (!body) return error_response(body.error());
    ServerResponse r{200, {{"Content-Type", "application/octet-stream"}}, {}, {}};
    r.shared_body = std::move(*body);
    return r;
  });

  // ---- the browser's confirmation page ----
  const std::string page = std::string(kActivatePath);
  // The confirmation pages are Plain routes, so they live outside the API prefix and are logged
  // and struck by faults like API calls.
  add("GET", page, Kind::Plain, confirmation_page);
  add("GET", page + "/approve", Kind::Plain, [](Service& s, const Call& c) { return confirm(s, c, true); });
  add("GET", page + "/deny", Kind::Plain, [](Service& s, const Call& c) { return confirm(s, c, false); });
}

// ---- LoggedRequest and ScriptedFault ----

std::optional<std::string_view> LoggedRequest::header(std::string_view name) const {
  return find_header(headers, name);
}

// Content-Type is set to JSON only when there is a body. The kind is left at its default, and the
// other factories change it afterwards.
ScriptedFault ScriptedFault::answer(std::string method, std::string route, unsigned status,
                                    std::string body) {
  ScriptedFault f;
  f.method = std::move(method);
  f.route = std::move(route);
  f.status = status;
  f.body = std::move(body);
  if (!f.body.empty()) f.headers.push_back({"Content-Type", "application/json"});
  return f;
}

// Retry-After carries the wait as decimal seconds.
ScriptedFault ScriptedFault::rate_limited(std::string method, std::string route,
                                          std::uint64_t seconds) {
  ScriptedFault f = answer(std::move(method), std::move(route), 429,
                           R"({"code":"rate_limited","message":"Too many requests."})");
  f.headers.push_back({"Retry-After", std::to_string(seconds)});
  return f;
}

// The body is the same JSON the model sends for an unauthenticated call.
ScriptedFault ScriptedFault::unauthorized_once(std::string method, std::string route) {
  const ServiceError e = errors::unauthenticated();
  return answer(std::move(method), std::move(route), 401, error_answer(e).body);
}

ScriptedFault ScriptedFault::drop(std::string method, std::string route) {
  // The 500 is never sent, because a Drop closes the connection first.
  ScriptedFault f = answer(std::move(method), std::move(route), 500);
  f.kind = Kind::Drop;
  return f;
}

ScriptedFault ScriptedFault::reset_mid_body(std::string method, std::string route,
                                            std::size_t after_body_bytes) {
  // The body is twice the reset point plus 16 bytes, so the reset always comes before the body
  // ends. For example, after_body_bytes 100 gives a 216-byte body of which 100 bytes are sent.
  ScriptedFault f = answer(std::move(method), std::move(route), 200,
                           std::string(after_body_bytes * 2 + 16, 'x'));
  // Replaces the JSON Content-Type that answer() added for the non-empty body.
  f.headers = {{"Content-Type", "application/octet-stream"}};
  f.kind = Kind::Reset;
  f.after_body_bytes = after_body_bytes;
  return f;
}

ScriptedFault ScriptedFault::hold(std::string method, std::string route) {
  // Status 0 is never used, because a Hold never returns a response of its own.
  ScriptedFault f = answer(std::move(method), std::move(route), 0);
  f.kind = Kind::Hold;
  return f;
}

ScriptedFault ScriptedFault::delayed(std::string method, std::string route,
                                     std::chrono::milliseconds delay) {
  ScriptedFault f = answer(std::move(method), std::move(route), 0);
  f.kind = Kind::Delay;
  f.delay = delay;
  return f;
}

// ---- CloudSim ----

std::expected<std::unique_ptr<CloudSim>, std::string> CloudSim::start(
    SimOptions options) {
  // A clock from the options is used as given and is not owned. system_time gives a ShiftedClock,
  // and otherwise a ManualClock is owned. advance works only for the latter two.
  std::unique_ptr<CloudSim> sim(new CloudSim());
  if (options.clock != nullptr) {
    sim->clock_ = options.clock;
  } else if (options.system_time) {
    sim->shifted_clock_ = std::make_unique<ShiftedClock>();
    sim->clock_ = sim->shifted_clock_.get();
  } else {
    sim->own_clock_ = std::make_unique<core::ManualClock>();
    sim->clock_ = sim->own_clock_.get();
  }
  core::http::ServerOptions server_options;
  server_options.address = options.bind;
  server_options.port = options.port;
  // The server binds before the model is built, so the base URL uses the port actually bound,
  // which can differ from options.port.
  auto server = core::http::Server::bind(server_options);
  if (!server) return std::unexpected(server.error().message());
  sim->server_ = std::move(*server);
  sim->bind_ = options.bind;
  sim->port_ = sim->server_->port();
  // An IPv6 literal needs brackets inside a URL.
  const std::string host =
      options.bind.find(':') != std::string::npos ? "[" + options.bind + "]" : options.bind;
  sim->base_url_ = fmt::format("http://{}:{}", host, sim->server_->port());
  options.model.public_base_url = sim->base_url_;
  sim->model_ = std::make_unique<CloudModel>(*sim->clock_, options.model);
  // The default account; approve_device falls back to it when no added account is waiting.
  sim->account_.subscriber_id = sim->model_->add_subscriber(SubscriberSetup{"user", "Simulated subscriber"});
  sim->account_.user_id =
      sim->model_->add_user("user@example.test", "Simulated User", sim->account_.subscriber_id);
  sim->service_ =
      std::make_shared<Service>(*sim, control_open_on(options.bind), options);
  // Starts serving only after the model, the account and the service are all in place.
  sim->server_->start(sim->service_);
  return sim;
}

CloudSim::CloudSim() = default;
CloudSim::~CloudSim() { stop(); }

// Holds are released first, so held calls finish and do not keep the server's stop waiting. A stop
// started by go_offline is joined before stopping again. Resetting server_ makes later calls
// return at once.
void CloudSim::stop() {
  std::lock_guard lock(server_mutex_);
  if (!server_) return;
  service_->release_holds();
  if (stopping_.joinable()) stopping_.join();
  server_->stop();
  server_.reset();
  port_ = 0;
}

std::uint16_t CloudSim::port() const {
  std::lock_guard lock(server_mutex_);
  return port_;
}

namespace {

// Whether a connection to the simulator's own port is taken in; an
// unspecified bind address is reached over loopback.
bool accepts_connections(const std::string& bind, std::uint16_t port) {
  // A colon means an IPv6 address. An unspecified or unparsable address is tried on loopback.
  // Failing to create a socket counts as still accepting, so go_offline then waits until its
  // deadline.
  const bool v6 = bind.find(':') != std::string::npos;
  sockaddr_storage address{};
  socklen_t size = 0;
  if (v6) {
    auto& a6 = reinterpret_cast<sockaddr_in6&>(address);
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(port);
    if (bind == "::" || ::inet_pton(AF_INET6, bind.c_str(), &a6.sin6_addr) != 1) a6.sin6_addr = in6addr_loopback;
    size = sizeof a6;
  } else {
    auto& a4 = reinterpret_cast<sockaddr_in&>(address);
    a4.sin_family = AF_INET;
    a4.sin_port = htons(port);
    if (bind == "0.0.0.0" || ::inet_pton(AF_INET, bind.c_str(), &a4.sin_addr) != 1) {
      a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    size = sizeof a4;
  }
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

bool CloudSim::go_offline() {
  std::lock_guard lock(server_mutex_);
  if (!server_ || offline_) return false;
  offline_ = true;
  // The server's stop waits for the calls in flight, this one among them when
  // a control call asked: it runs beside.
  stopping_ = std::thread([server = server_.get()] { server->stop(); });
  // Polls every millisecond for up to 10 seconds until a connect to the port fails, so after
  // return new connections are refused unless the deadline passed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (accepts_connections(bind_, port_) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Releases held calls so they finish and the server's stop in the thread can complete.
  service_->release_holds();
  return true;
}

// Joins the stopping thread, then rebinds the same address and the bound port, so the URLs stay
// valid. The same service is reused, so the log and the faults carry over. On a bind failure the
// error is returned and offline_ stays true.
std::expected<void, std::string> CloudSim::go_online() {
  std::lock_guard lock(server_mutex_);
  if (!server_ || !offline_) return {};
  stopping_.join();
  core::http::ServerOptions server_options;
  server_options.address = bind_;
  server_options.port = port_;
  auto server = core::http::Server::bind(server_options);
  if (!server) return std::unexpected(server.error().message());
  server_ = std::move(*server);
  server_->start(service_);
  offline_ = false;
  return {};
}
std::string CloudSim::api_url() const { return base_url_ + std::string(kApiPrefix); }

// Returns false when the clock came from the options, since only an owned clock can be moved.
bool CloudSim::advance(std::chrono::seconds by) {
  if (own_clock_) {
    own_clock_->advance(by);
  } else if (shifted_clock_) {
    shifted_clock_->advance(by);
  } else {
    return false;
  }
  return true;
}

// The name is copied before setup is moved. The new account becomes the one that the next
// successful approve_device signs in.
SimAccount CloudSim::add_account(SubscriberSetup setup, std::string email) {
  std::string name = setup.name;
  SimAccount added;
  added.subscriber_id = model_->add_subscriber(std::move(setup));
  added.user_id = model_->add_user(std::move(email), std::move(name), added.subscriber_id);
  std::lock_guard lock(account_mutex_);
  next_account_ = added;
  return added;
}

std::vector<LoggedRequest> CloudSim::requests() const { return service_->requests(); }

// The route must equal the logged pattern exactly, which is without the API prefix; an empty
// method matches any method.
std::vector<LoggedRequest> CloudSim::requests_to(std::string_view method,
                                                 std::string_view route) const {
  std::vector<LoggedRequest> out;
  for (LoggedRequest& r : service_->requests()) {
    if (r.route == route && (method.empty() || r.method == method)) out.push_back(std::move(r));
  }
  return out;
}

void CloudSim::clear_requests() { service_->clear_requests(); }
std::uint64_t CloudSim::dropped_requests() const { return service_->dropped_requests(); }
void CloudSim::add_fault(ScriptedFault fault) { service_->add_fault(std::move(fault)); }
void CloudSim::clear_faults() { service_->clear_faults(); }
void CloudSim::release_holds() { service_->release_holds(); }
std::size_t CloudSim::held_calls() const { return service_->held_calls(); }

// Approves for the waiting added account, or else for the default one. next_account_ is cleared
// only on success, so a failed code leaves it for the next try.
Result<void> CloudSim::approve_device(std::string_view user_code) {
  std::lock_guard lock(account_mutex_);
  auto approved = model_->approve_device(user_code, next_account_ ? next_account_->user_id : account_.user_id);
  if (approved) next_account_.reset();
  return approved;
}

Result<void> CloudSim::deny_device(std::string_view user_code) {
  return model_->deny_device(user_code);
}

std::optional<std::string> CloudSim::stored_chunk_body(std::string_view chunk_id) const {
  return model_->stored_chunk_body(chunk_id);
}

}  // namespace ormavel::cloudsim
