/*
 * Builds the table of JSON control routes under the control prefix, plus the helpers they share.
 * Each POST body is a small record type described by its json_record, and with_body parses the
 * body before the handler sees it, answering 400 when it does not read. Handlers call CloudSim or
 * its model and answer 204 with no body on success, JSON through json_answer for listings, or
 * control_error with a status and message. The table is built once, on the first call of
 * control_routes, and kept as a function-local static. control_open_on decides from the bind
 * address whether the control API answers at all.
 */
#include "control_routes.h"

#include <fmt/format.h>

#include <limits>

#include "ormavel/core/api/org_policy.h"
#include "ormavel/core/http/url.h"
#include "ormavel/core/json/record.h"
#include "ormavel/core/json/writer.h"

namespace ormavel::cloudsim {
namespace {

namespace json = core::json;
// Fields given kDefault are read as optional, so a body that leaves one out keeps the member's
// initializer; a FaultBody with no "status" keeps 500.
constexpr json::FieldOptions kDefault{.defaulted = true};
// Keeps the clock's nanosecond count far from overflow.
constexpr std::uint64_t kMaxAdvanceSeconds = 100ull * 365 * 24 * 3600;

struct UserCodeBody {
  std::string user_code;
};
constexpr auto json_record(std::type_identity<UserCodeBody>) {
  return json::record<UserCodeBody>("UserCodeBody", json::field("user_code", &UserCodeBody::user_code));
}

// fault_of turns this into a ScriptedFault. status, body and retry_after matter only for "status",
// after_body_bytes only for "reset", and delay_ms only for "delay". method, route, path_prefix,
// on_call and times apply to every kind.
struct FaultBody {
  std::string kind = "status";  // "status", "drop", "reset", "delay" or "hold"
  std::string method;
  std::string route;
  std::string path_prefix;
  std::uint32_t status = 500;
  std::string body;
  std::optional<std::uint64_t> retry_after;
  std::uint64_t after_body_bytes = 0;
  std::uint64_t delay_ms = 0;
  // Must be at least 1; fault_of rejects 0.
  std::uint64_t on_call = 1;
  std::uint64_t times = 1;
};
constexpr auto json_record(std::type_identity<FaultBody>) {
  using F = FaultBody;
  return json::record<F>(
      "FaultBody", json::field("kind", &F::kind, kDefault), json::field("method", &F::method, kDefault),
      json::field("route", &F::route, kDefault), json::field("path_prefix", &F::path_prefix, kDefault), json::field("status", &F::status, kDefault),
      json::field("body", &F::body, kDefault), json::field("retry_after", &F::retry_after),
      json::field("after_body_bytes", &F::after_body_bytes, kDefault),
      json::field("delay_ms", &F::delay_ms, kDefault), json::field("on_call", &F::on_call, kDefault),
      json::field("times", &F::times, kDefault));
}

struct ClockBody {
  std::uint64_t seconds = 0;
};
constexpr auto json_record(std::type_identity<ClockBody>) {
  return json::record<ClockBody>("ClockBody", json::field("seconds", &ClockBody::seconds));
}

// The subscribers route accepts only "user" or "organization" as type; absent retention bounds
// pass through to SubscriberSetup unset.
struct SubscriberBody {
  std::string type;
  std::string name;
  std::string email;
  std::optional<std::uint32_t> retention_days_min;
  std::optional<std::uint32_t> retention_days_max;
};
constexpr auto json_record(std::type_identity<SubscriberBody>) {
  using S = SubscriberBody;
  return json::record<S>("SubscriberBody", json::field("type", &S::type), json::field("name", &S::name),
                         json::field("email", &S::email),
                         json::field("retention_days_min", &S::retention_days_min),
                         json::field("retention_days_max", &S::retention_days_max));
}

// When immutability_seconds is absent, the options route changes nothing and still answers 204.
struct OptionsBody {
  std::optional<std::uint64_t> immutability_seconds;
};
constexpr auto json_record(std::type_identity<OptionsBody>) {
  return json::record<OptionsBody>("OptionsBody",
                                   json::field("immutability_seconds", &OptionsBody::immutability_seconds));
}

// One entry of the GET chunks listing, copied from a StoredChunk.
struct ChunkView {
  std::string hash;
  std::uint64_t size = 0;
  std::uint64_t stored_size = 0;
};
constexpr auto json_record(std::type_identity<ChunkView>) {
  return json::record<ChunkView>("ChunkView", json::field("hash", &ChunkView::hash),
                                 json::field("size", &ChunkView::size),
                                 json::field("stored_size", &ChunkView::stored_size));
}
struct ChunkList {
  std::vector<ChunkView> chunks;
};
constexpr auto json_record(std::type_identity<ChunkList>) {
  return json::record<ChunkList>("ChunkList", json::field("chunks", &ChunkList::chunks));
}

struct RequestView {
  std::string method;
  std::string path;
  std::string route;
  std::uint32_t status = 0;
};
constexpr auto json_record(std::type_identity<RequestView>) {
  return json::record<RequestView>("RequestView", json::field("method", &RequestView::method),
                                   json::field("path", &RequestView::path),
                                   json::field("route", &RequestView::route),
                                   json::field("status", &RequestView::status));
}
struct RequestList {
  std::vector<RequestView> requests;
  // Taken from sim.dropped_requests() and reported next to the logged requests.
  std::uint64_t dropped = 0;
};
constexpr auto json_record(std::type_identity<RequestList>) {
  return json::record<RequestList>("RequestList", json::field("requests", &RequestList::requests),
                                   json::field("dropped", &RequestList::dropped));
}

// The reply to POST subscribers: the ids of the account just added.
struct NewAccount {
  std::string user_id;
  std::string subscriber_id;
};
constexpr auto json_record(std::type_identity<NewAccount>) {
  return json::record<NewAccount>("NewAccount", json::field("user_id", &NewAccount::user_id),
                                  json::field("subscriber_id", &NewAccount::subscriber_id));
}

template <class T>
ApiAnswer json_answer(const T& value) {
  // Always status 200, with the JSON text of value.
  return ApiAnswer{200, "application/json", json::to_text(value)};
}

// 204 with an empty content type and an empty body.
ApiAnswer no_content() { return ApiAnswer{204, {}, {}}; }

// Reads the body as T, then answers `serve(sim, body)`; 400 for a body that does not read.
template <class T, class F>
auto with_body(F serve) {
  // serve is captured by value, so the returned route function still owns the handler after
  // with_body returns.
  return [serve](CloudSim& sim, const ApiCall& call) -> ApiAnswer {
    auto body = json::from_text<T>(call.body);
    if (!body) return control_error(400, body.error().message());
    return serve(sim, *body);
  };
}

// Picks the ScriptedFault factory by kind, then overwrites route, path_prefix, on_call and times
// from the body. The kind is checked before on_call, so a body with an unknown kind and on_call 0
// reports the kind.
std::expected<ScriptedFault, std::string> fault_of(const FaultBody& b) {
  ScriptedFault fault;
  if (b.kind == "status") {
    fault = ScriptedFault::answer(b.method, {}, b.status, b.body);
    // retry_after becomes a Retry-After header only on a "status" fault; other kinds ignore it.
    if (b.retry_after) fault.headers.push_back({"Retry-After", std::to_string(*b.retry_after)});
  } else if (b.kind == "drop") {
    fault = ScriptedFault::drop(b.method, {});
  } else if (b.kind == "reset") {
    fault = ScriptedFault::reset_mid_body(b.method, {}, b.after_body_bytes);
  } else if (b.kind == "delay") {
    fault = ScriptedFault::delayed(b.method, {}, std::chrono::milliseconds(b.delay_ms));
  } else if (b.kind == "hold") {
    fault = ScriptedFault::hold(b.method, {});
  } else {
    return std::unexpected(fmt::format("Unknown fault kind {}: status, drop, reset, delay or hold.", b.kind));
  }
  if (b.on_call == 0) return std::unexpected(std::string("on_call counts from 1."));
  fault.route = b.route;
  fault.path_prefix = b.path_prefix;
  fault.on_call = b.on_call;
  fault.times = b.times;
  return fault;
}

std::vector<ControlRoute> build_routes() {
  // Each pattern is the full path, the prefix followed by the route's own suffix.
  const std::string p(kControlPrefix);
  std::vector<ControlRoute> r;

  // ---- sign-in ----
  r.push_back({"POST", p + "device/approve", with_body<UserCodeBody>([](CloudSim& sim, const UserCodeBody& b) {
                 // approve_device returning false gives 404; deny below works the same way.
                 return sim.approve_device(b.user_code) ? no_content()
                                                        : control_error(404, "Unknown or lapsed user code.");
               })});
  r.push_back({"POST", p + "device/deny", with_body<UserCodeBody>([](CloudSim& sim, const UserCodeBody& b) {
                 return sim.deny_device(b.user_code) ? no_content()
                                                     : control_error(404, "Unknown or lapsed user code.");
               })});

  // ---- stored chunks ----
  r.push_back({"GET", p + "chunks", [](CloudSim& sim, const ApiCall&) {
                 ChunkList list;
                 // Lists every entry that stored_chunks yields. As the note on the next route
                 // says, the same hash can appear more than once.
                 for (const StoredChunk& c : sim.model().stored_chunks()) {
                   list.chunks.push_back({c.hash, c.size, c.stored_size});
                 }
                 return json_answer(list);
               }});
  // The same content stored for two subscribers or keys answers its first upload.
  r.push_back({"GET", p + "chunks/:hash", [](CloudSim& sim, const ApiCall& call) {
                 // A linear scan by hash. The first matching entry whose body stored_chunk_body
                 // returns is answered; a match with no body is skipped and the scan goes on.
                 for (const StoredChunk& c : sim.model().stored_chunks()) {
                   if (c.hash != call.param("hash")) continue;
                   if (auto body = sim.stored_chunk_body(c.chunk_id)) {
                     return ApiAnswer{200, "application/octet-stream", std::move(*body)};
                   }
                 }
                 // Reached when no entry matches, or when no matching entry yielded a body.
                 return control_error(404, "No chunk with this hash is stored.");
               }});

  // ---- request log ----
  r.push_back({"GET", p + "requests", [](CloudSim& sim, const ApiCall&) {
                 RequestList list;
                 // Copies method, path, route and status of each logged request, in the order
                 // requests() gives them.
                 for (const LoggedRequest& logged : sim.requests()) {
                   list.requests.push_back({logged.method, logged.path, logged.route, logged.status});
                 }
                 list.dropped = sim.dropped_requests();
                 return json_answer(list);
               }});
  r.push_back({"DELETE", p + "requests", [](CloudSim& sim, const ApiCall&) {
                 sim.clear_requests();
                 return no_content();
               }});

  // ---- faults ----
  r.push_back({"POST", p + "faults", with_body<FaultBody>([](CloudSim& sim, const FaultBody& b) {
                 auto fault = fault_of(b);
                 if (!fault) return control_error(400, fault.error());
                 sim.add_fault(std::move(*fault));
                 return no_content();
               })});
  r.push_back({"DELETE", p + "faults", [](CloudSim& sim, const ApiCall&) {
                 sim.clear_faults();
                 return no_content();
               }});
  r.push_back({"GET", p + "faults/held", [](CloudSim& sim, const ApiCall&) {
                 // The reply is {"held": n}; the doubled braces are fmt escapes for literal
                 // braces.
                 return ApiAnswer{200, "application/json", fmt::format(R"({{"held":{}}})", sim.held_calls())};
               }});
  r.push_back({"POST", p + "faults/release", [](CloudSim& sim, const ApiCall&) {
                 sim.release_holds();
                 return no_content();
               }});

  // ---- the service going away ----
  r.push_back({"POST", p + "offline", [](CloudSim& sim, const ApiCall&) {
                 // go_offline returning false means the simulator is already offline, so the route
                 // answers 409.
                 return sim.go_offline() ? no_content() : control_error(409, "The simulator is offline already.");
               }});

  // ---- clock, accounts, options ----
  r.push_back({"POST", p + "clock/advance", with_body<ClockBody>([](CloudSim& sim, const ClockBody& b) {
                 // The limit is 3153600000 seconds. A request for 3153600001 answers 400 before
                 // sim.advance is called, while exactly 3153600000 passes.
                 if (b.seconds > kMaxAdvanceSeconds) {
                   return control_error(400, "The clock moves at most 100 years at once.");
                 }
                 // advance returning false gives 409.
                 return sim.advance(std::chrono::seconds(b.seconds))
                            ? no_content()
                            : control_error(409, "The simulator runs on a clock it does not own.");
               })});
  r.push_back({"POST", p + "subscribers", with_body<SubscriberBody>([](CloudSim& sim, const SubscriberBody& b) {
                 // The type is checked before anything is added; the email goes to add_account
                 // separately from the setup.
                 if (b.type != "user" && b.type != "organization") {
                   return control_error(400, "The type is user or organization.");
                 }
                 SubscriberSetup setup;
                 setup.type = b.type;
                 setup.name = b.name;
                 setup.retention_days_min = b.retention_days_min;
                 setup.retention_days_max = b.retention_days_max;
                 const SimAccount added = sim.add_account(std::move(setup), b.email);
                 return json_answer(NewAccount{added.user_id, added.subscriber_id});
               })});
  // ---- organisation policies ----
  r.push_back(
      {"POST", p + "org-policies", with_body<core::api::OrgPolicy>([](CloudSim& sim, const core::api::OrgPolicy& b) {
         // The body is read through OrgPolicy's own json_record; put_org_policy returning false
         // gives 404.
         return sim.model().put_org_policy(b) ? no_content() : control_error(404, "No organization with this id.");
       })});
  r.push_back({"DELETE", p + "org-policies/:policy_id", [](CloudSim& sim, const ApiCall& call) {
                 // The policy id comes from the ":policy_id" path parameter.
                 return sim.model().remove_org_policy(call.param("policy_id"))
                            ? no_content()
                            : control_error(404, "No policy with this id.");
               }});
  r.push_back({"POST", p + "options", with_body<OptionsBody>([](CloudSim& sim, const OptionsBody& b) {
                 if (b.immutability_seconds) {
                   // The bound is the largest int32_t, so the cast to int64_t cannot go negative.
                   // A value of 2147483648 answers 400, and the immutability setting is left
                   // unchanged.
                   if (*b.immutability_seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
                     return control_error(400, "immutability_seconds is at most 2147483647.");
                   }
                   sim.model().set_immutability(
                       std::chrono::seconds(static_cast<std::int64_t>(*b.immutability_seconds)));
                 }
                 return no_content();
               })});
  // Routes come out in the order they were pushed here.
  return r;
}

}  // namespace

const std::vector<ControlRoute>& control_routes() {
  // The static local is built on the first call, and C++ makes that initialisation thread-safe.
  // The returned reference stays valid for the life of the program.
  static const std::vector<ControlRoute> routes = build_routes();
  return routes;
}

ApiAnswer control_error(unsigned status, std::string_view text) {
  // The text goes through json::quote, so quotes or backslashes in a message keep the reply valid
  // JSON.
  return ApiAnswer{status, "application/json", fmt::format(R"({{"error":{}}})", json::quote(text))};
}

bool control_open_on(std::string_view bind_address) {
  const bool v6 = bind_address.find(':') != std::string_view::npos;
  return core::http::is_loopback_host(v6 ? fmt::format("[{}]", bind_address) : std::string(bind_address));
}

}  // namespace ormavel::cloudsim
