/*
 * Builds the API route table once: each route pairs a method and a pattern under the API prefix
 * with a function that turns an ApiCall into an ApiAnswer by calling one CloudModel method. Routes
 * that take a body first read it into a request type through with_body. The model's Result then
 * goes through answer_of: a ServiceError is rendered by error_answer, and a value passes through
 * an envelope (bare, data or wrapped) that json_of serialises with its status. Calls whose model
 * method returns Result<void> answer through empty_answer. The ApiCall lookups, query_items and
 * is_local_callback give routes and the server their decoded inputs.
 */
#include "api_routes.h"

#include <fmt/format.h>

#include "ormavel/core/http/url.h"
#include "ormavel/core/json/record.h"
#include "ormavel/core/json/writer.h"
#include "ormavel/platform/large_buffer.h"

namespace ormavel::cloudsim {
namespace {

template <class T>
ApiAnswer json_answer(const T& value, unsigned status = 200) {
  // The status defaults to 200, so a caller passes one only for other answers such as 201.
  return ApiAnswer{status, "application/json", core::json::to_text(value)};
}

// The answer's value moves into its envelope: a large plan is not copied.
template <class T, class F>
ApiAnswer answer_of(Result<T>&& result, F to_answer) {
  // The error is checked before the value is dereferenced. A failing model call becomes the JSON
  // error body with its own status.
  if (!result) return error_answer(result.error());
  return to_answer(std::move(*result));
}

// A body-taking call: reads T (a body that does not read is answered with
// 422), then answers `serve(model, call, body)`.
template <class T, class F>
auto with_body(F serve) {
  // The returned lambda holds its own copy of `serve`. The body is parsed anew on each call from
  // call.body, a view valid only while the call lasts.
  return [serve](CloudModel& m, const ApiCall& call) -> ApiAnswer {
    auto body = core::json::from_text<T>(call.body);
    if (!body) return error_answer(errors::invalid(body.error().message()));
    return serve(m, call, *body);
  };
}

// Makes the `to_answer` function that answer_of expects: it applies the envelope, then serialises
// with the given status. For example, json_of(data, 201) wraps a created set in api::Response and
// answers 201.
auto json_of(auto envelope, unsigned status = 200) {
  return [envelope, status](auto&& value) {
    return json_answer(envelope(std::forward<decltype(value)>(value)), status);
  };
}

std::vector<ApiRoute> build_routes() {
  // bare passes the model's value through unchanged; data wraps it in api::Response and wrapped in
  // api::Wrapper. Each route picks the envelope its clients read.
  const auto bare = [](const auto& value) -> const auto& { return value; };
  const auto data = [](auto&& value) { return api::Response{std::forward<decltype(value)>(value)}; };
  const auto wrapped = [](auto&& value) { return api::Wrapper{std::forward<decltype(value)>(value)}; };
  std::vector<ApiRoute> r;

  // The base itself answers, so a reachability probe sees the service.
  r.push_back({"GET", "", [](CloudModel&, const ApiCall&) {
                 return ApiAnswer{200, "application/json", "{}"};
               }});

  // ---- sign-in and the device ----
  r.push_back({"POST", "/auth/device/start",
               with_body<api::DeviceStartRequest>([=](CloudModel& m, const ApiCall&, const auto& b) {
                 return answer_of(m.start_device_auth(b), json_of(bare));
               })});
  r.push_back({"POST", "/auth/device/poll",
               with_body<api::DevicePollRequest>([=](CloudModel& m, const ApiCall&, const auto& b) {
                 return answer_of(m.poll_device_auth(b), json_of(bare));
               })});
  r.push_back({"POST", "/auth/refresh",
               with_body<api::RefreshRequest>([=](CloudModel& m, const ApiCall&, const auto& b) {
                 return answer_of(m.refresh_tokens(b), json_of(bare));
               })});
  r.push_back({"GET", "/device/me", [=](CloudModel& m, const ApiCall& c) {
                 return answer_of(m.device_context(c.token), json_of(bare));
               }});
  r.push_back({"GET", "/device/poll", [=](CloudModel& m, const ApiCall& c) {
                 // A missing or non-numeric "since" or "max" falls back to 0 and 100, because
                 // query_number gives nullopt for both. The model itself refuses max 0 and caps
                 // the page at 100.
                 return answer_of(
                     m.poll_device_events(c.token, c.query_number<std::uint64_t>("since").value_or(0),
                                          c.query_number<std::uint32_t>("max").value_or(100)),
                     json_of(bare));
               }});
  r.push_back({"GET", "/me/org-policies", [=](CloudModel& m, const ApiCall& c) {
                 return answer_of(m.org_policies(c.token), json_of(bare));
               }});

  // ---- backup sets and keys ----
  r.push_back({"GET", "/backup-sets", [=](CloudModel& m, const ApiCall& c) {
                 // Any scope other than exactly "subscriber", including none, lists only the
                 // calling device's sets.
                 const SetScope scope = c.query_value("scope") == "subscriber" ? SetScope::Subscriber
                                                                               : SetScope::Device;
                 return answer_of(m.list_backup_sets(c.token, scope), json_of(data));
               }});
  r.push_back({"POST", "/backup-sets",
               with_body<api::CreateRemoteBackupSet>([=](CloudModel& m, const ApiCall& c, const auto& b) {
                 return answer_of(m.create_backup_set(c.token, b), json_of(data, 201));
               })});
  r.push_back({"PATCH", "/backup-sets/:set_id",
               with_body<api::UpdateRemoteBackupSet>([=](CloudModel& m, const ApiCall& c, const auto& b) {
                 return answer_of(m.update_backup_set(c.token, c.param("set_id"), b),
                                  json_of(data));
               })});
  r.push_back({"DELETE", "/backup-sets/:set_id", [](CloudModel& m, const ApiCall& c) {
                 return empty_answer(m.delete_backup_set(c.token, c.param("set_id")));
               }});
  r.push_back({"GET", "/keys", [=](CloudModel& m, const ApiCall& c) {
                 return answer_of(m.list_keys(c.token), json_of(data));
               }});
  r.push_back({"PUT", "/keys/:key_id",
               with_body<api::KeyDeposit>([=](CloudModel& m, const ApiCall& c, const auto& b) {
                 return answer_of(m.put_key(c.token, c.param("key_id"), b), json_of(data));
               })});

  // ---- restore points, chunks and manifests ----
  r.push_back({"POST", "/backup-sets/:set_id/snapshots",
               with_body<api::CreateSnapshotRequest>([=](CloudModel& m, const ApiCall& c, const auto& b) {
                 return answer_of(m.create_restore_point(c.token, c.param("set_id"), b),
                                  json_of(bare, 201));
               })});
  r.push_back({"GET", "/backup-sets/:set_id/snapshots", [=](CloudModel& m, const ApiCall& c) {
                 PageRequest page;
                 // The limit defaults to 100. before and before_id are passed on as given; the
                 // model refuses a page that has only one of them.
                 page.limit = c.query_number<std::uint32_t>("limit").value_or(100);
                 page.before = c.query_value("before");
                 page.before_id = c.query_value("before_id");
                 return answer_of(m.list_restore_points(c.token, c.param("set_id"), page),
                                  json_of(wrapped));
               }});
  r.push_back({"GET", "/snapshots/:snapshot_id", [=](CloudModel& m, const ApiCall& c) {
                 return answer_of(m.get_restore_point(c.token, c.param("snapshot_id")), json_of(wrapped));
               }});
  r.push_back({"PATCH", "/snapshots/:snapshot_id",
               with_body<api::FinishSnapshotRequest>([](CloudModel& m, const ApiCall& c, const auto& b) {
                 return empty_answer(m.finish_restore_point(c.token, c.param("snapshot_id"), b));
               })});
  r.push_back({"DELETE", "/snapshots/:snapshot_id", [](CloudModel& m, const ApiCall& c) {
                 return empty_answer(m.delete_restore_point(c.token, c.param("snapshot_id")));
               }});
  r.push_back({"POST", "/snapshots/:snapshot_id/heartbeat", [](CloudModel& m, const ApiCall& c) {
                 return empty_answer(m.heartbeat(c.token, c.param("snapshot_id")));
               }});
  r.push_back({"POST", "/snapshots/:snapshot_id/chunks/plan",
               with_body<api::ChunkPlanRequest>([=](CloudModel& m, const ApiCall& c, const auto& b) {
                 // The answer names every planned chunk and more: its room is made at once, in
                 // huge pages where offered, as text that doubles its way up touches fresh
                 // pages twice over, one fault per 4 KiB.
                 const auto written = [&](api::ChunkPlanResponse&& plan) {
                   core::json::Writer writer;
                   // The room reserved is four times the request body: a 1 MB plan request
                   // reserves 4 MB of answer text before anything is written.
                   writer.reserve(4 * c.body.size());
                   // The hint covers the whole reserved capacity before the first write, so the
                   // first touch of each page comes from serialising the plan.
                   platform::prefer_large_pages(writer.text().data(), writer.text().capacity());
                   core::json::Codec<api::Wrapper<api::ChunkPlanResponse>>::write(writer, {std::move(plan)});
                   // take() moves the finished text out of the writer into the answer.
                   return ApiAnswer{200, "application/json", writer.take()};
                 };
                 return answer_of(m.plan_chunks(c.token, c.param("snapshot_id"), b), written);
               })});
  r.push_back({"POST", "/snapshots/:snapshot_id/manifest",
               with_body<api::ManifestRequest>([](CloudModel& m, const ApiCall& c, const auto& b) {
                 return empty_answer(m.register_manifest(c.token, c.param("snapshot_id"), b));
               })});
  r.push_back({"GET", "/snapshots/:snapshot_id/tree", [=](CloudModel& m, const ApiCall& c) {
                 const auto path = c.query_value("path");
                 // A missing "path" reaches the model as nullopt. Only the exact query value
                 // "true" asks for a recursive tree.
                 const auto dir = path ? std::optional<std::string_view>(*path) : std::nullopt;
                 return answer_of(m.snapshot_tree(c.token, c.param("snapshot_id"), dir,
                                                  c.query_value("recursive") == "true"),
                                  json_of(bare));
               }});

  // ---- restore ----
  r.push_back({"POST", "/files/restore-urls",
               with_body<api::RestoreUrlsRequest>([=](CloudModel& m, const ApiCall& c, const auto& b) {
                 return answer_of(m.restore_urls(c.token, b), json_of(bare));
               })});
  r.push_back({"POST", "/files/:file_id/restore-url",
               with_body<api::RestoreUrlRequest>([=](CloudModel& m, const ApiCall& c, const auto& b) {
                 return answer_of(m.restore_url(c.token, c.param("file_id"), b), json_of(bare));
               })});
  return r;
}

}  // namespace

// Searches the params in order; an unknown name yields a reference to a static empty string.
// Routes therefore always get a usable value, and the model's lookup of "" then fails on its own.
const std::string& ApiCall::param(std::string_view name) const {
  for (const auto& p : params) {
    if (p.name == name) return p.value;
  }
  static const std::string none;
  return none;
}

// For a name given more than once, the first item wins. The value is returned as a copy.
std::optional<std::string> ApiCall::query_value(std::string_view name) const {
  for (const auto& p : query) {
    if (p.name == name) return p.value;
  }
  return std::nullopt;
}

const std::vector<ApiRoute>& api_routes() {
  // Built on the first call and shared afterwards; function-local static initialisation is
  // thread-safe in C++.
  static const std::vector<ApiRoute> routes = build_routes();
  return routes;
}

ApiAnswer error_answer(const ServiceError& e) {
  using core::json::quote;
  // The doubled braces are fmt escapes for the literal object braces. Each field is JSON-quoted,
  // and code and message each appear twice, under the two pairs of names.
  std::string body = fmt::format(R"({{"code":{},"message":{},"error":{},"error_description":{})",
                                 quote(e.code), quote(e.message), quote(e.code), quote(e.message));
  // Only device-poll refusals carry a poll_status. For example, the expired poll adds
  // ,"status":"expired" after the four fields.
  if (!e.poll_status.empty()) body += fmt::format(R"(,"status":{})", quote(e.poll_status));
  body += "}";
  return ApiAnswer{static_cast<unsigned>(e.status), "application/json", std::move(body)};
}

ApiAnswer empty_answer(const Result<void>& result) {
  if (!result) return error_answer(result.error());
  // A success without a value is 204 with an empty content type and body.
  return ApiAnswer{204, {}, {}};
}

// Splits on '&' after the first '?', and each item on its first '='. Empty items are skipped. For
// example, "/x?a=1&&b&c=2=3" gives a:"1", b:"" and c:"2=3".
std::vector<core::http::PathParam> query_items(std::string_view target) {
  std::vector<core::http::PathParam> items;
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return items;
  std::string_view query = target.substr(mark + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    const auto eq = item.find('=');
    if (!item.empty()) {
      items.push_back({std::string(item.substr(0, eq)),
                       eq == std::string_view::npos ? "" : std::string(item.substr(eq + 1))});
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  // One malformed percent escape drops every item, so the routes see their defaults rather than
  // partly decoded input.
  if (!core::http::decode_params(items)) items.clear();
  return items;
}

}  // namespace ormavel::cloudsim

namespace ormavel::cloudsim {

bool is_local_callback(std::string_view uri) {
  // True only for an absolute http or https URL whose host is a loopback host. A relative URL or
  // any other scheme gives false.
  const auto url = core::http::parse_absolute_url(uri);
  return url && (url->scheme == "http" || url->scheme == "https") &&
         core::http::is_loopback_host(url->host);
}

}  // namespace ormavel::cloudsim
