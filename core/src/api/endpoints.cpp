/*
 * Wraps each service endpoint as a function that builds its path, sends the request and turns the
 * answer into a typed value or an ApiError. Calls made through ApiClient's api_* methods get its
 * token refresh and 429 retries. The device sign-in, token refresh, device context and event-poll
 * calls instead send once on a given http::Client, with any token passed in by the caller.
 * read_success checks the status and then parses JSON, unwrap takes the data member out of an
 * envelope, and success_unread keeps only the status check. Ids placed in a path are
 * percent-encoded.
 */
#include "ormavel/core/api/endpoints.h"

#include <fmt/core.h>

#include "ormavel/core/api/wire.h"

namespace ormavel::core::api {
namespace {

// Percent-encoding keeps a slash or question mark inside an id from changing which resource is
// addressed.
std::string segment(std::string_view id) { return encode_uri_component(id); }

// For calls whose answer body is not needed: only a transport failure or a non-2xx status fails.
std::expected<void, ApiError> success_unread(std::expected<http::Response, ApiError> answer) {
  auto checked = require_success(std::move(answer));
  if (!checked) return std::unexpected(checked.error());
  return {};
}

// The body is parsed only after the status check, so an error body is never read as T.
template <class T>
std::expected<T, ApiError> read_success(std::expected<http::Response, ApiError> answer) {
  auto checked = require_success(std::move(answer));
  if (!checked) return std::unexpected(checked.error());
  return parse_json_answer<T>(*checked);
}

// One overload for each of the two envelope shapes; both return data and pass errors through
// unchanged.
template <class T>
std::expected<T, ApiError> unwrap(std::expected<Response<T>, ApiError> answer) {
  if (!answer) return std::unexpected(answer.error());
  return std::move(answer->data);
}

template <class T>
std::expected<T, ApiError> unwrap(std::expected<Wrapper<T>, ApiError> answer) {
  if (!answer) return std::unexpected(answer.error());
  return std::move(answer->data);
}

std::string language_of(const ApiClient& client) { return client.language().value_or("en"); }

// A single try, with no token refresh and no 429 wait; non-2xx statuses come back as responses for
// the caller to judge.
std::expected<http::Response, ApiError> send_once(const http::Client& http, http::Request request) {
  return read_answer(http.send(request));
}

// Adds no Authorization or Accept header; each caller adds what its endpoint needs.
http::Request post_json(const ApiClient& client, std::string_view path, std::string body) {
  http::Request request;
  request.method = "POST";
  request.url = client.url(path);
  request.headers.add("Content-Type", "application/json");
  request.body = std::move(body);
  return request;
}

// The device-code calls: JSON, the language and no bearer token.
std::expected<http::Response, ApiError> send_sign_in(const http::Client& http, const ApiClient& client,
                                                     std::string_view path, std::string body) {
  http::Request request = post_json(client, path, std::move(body));
  request.headers.add("Accept-Language", language_of(client));
  return send_once(http, std::move(request));
}

}  // namespace

std::expected<http::Response, ApiError> send_device_auth_start(const http::Client& http,
                                                               const ApiClient& client,
                                                               const DeviceStartRequest& body) {
  return send_sign_in(http, client, "auth/device/start", json::to_text(body));
}

std::expected<http::Response, ApiError> send_device_auth_poll(const http::Client& http,
                                                              const ApiClient& client,
                                                              const DevicePollRequest& body) {
  return send_sign_in(http, client, "auth/device/poll", json::to_text(body));
}

// Unlike ApiClient::refresh_tokens, this call also sends Accept and Accept-Language. It returns
// the raw answer, unchecked and unparsed.
std::expected<http::Response, ApiError> send_token_refresh(const http::Client& http,
                                                           const ApiClient& client,
                                                           std::string_view refresh_token) {
  http::Request request =
      post_json(client, "auth/refresh", json::to_text(RefreshRequest{std::string(refresh_token)}));
  request.headers.add("Accept", "application/json");
  request.headers.add("Accept-Language", language_of(client));
  return send_once(http, std::move(request));
}

// Uses the token passed in, not the client's cells, and tries no refresh on a 401. The request
// method is left at its default.
std::expected<http::Response, ApiError> send_device_context(const http::Client& http,
                                                            const ApiClient& client,
                                                            std::string_view access_token) {
  http::Request request;
  request.url = client.url("device/me");
  request.headers.add("Authorization", fmt::format("Bearer {}", access_token));
  request.headers.add("Accept-Language", language_of(client));
  return send_once(http, std::move(request));
}

// Cancellation goes through the stop token instead of an atomic flag, and no Accept-Language is
// sent.
std::expected<http::Response, ApiError> send_device_events_poll(const http::Client& http,
                                                                const ApiClient& client,
                                                                std::string_view access_token,
                                                                std::uint64_t cursor, std::uint32_t max,
                                                                std::stop_token stop) {
  http::Request request;
  request.url = device_poll_url(client, cursor, max);
  request.stop_token = std::move(stop);
  request.headers.add("Authorization", fmt::format("Bearer {}", access_token));
  request.headers.add("Accept", "application/json");
  return send_once(http, std::move(request));
}

std::expected<OrgPoliciesResponse, ApiError> get_org_policies(const ApiClient& client) {
  return read_success<OrgPoliciesResponse>(client.api_get(client.url("me/org-policies")));
}

// The body is read first as the usual data envelope and then as a bare array. When both readings
// fail, the error reported matches the body's shape: the bare-array error if the first non-space
// byte is [, the envelope error otherwise.
std::expected<std::vector<BackupSet>, ApiError> list_device_backup_sets(const ApiClient& client) {
  auto answer = require_success(client.api_get(client.url("backup-sets")));
  if (!answer) return std::unexpected(answer.error());
  const json::ReadOptions options{.max_depth = kAnswerMaxDepth};
  auto enveloped = json::from_text<Response<std::vector<BackupSet>>>(answer->body, options);
  if (enveloped) return std::move(enveloped->data);
  // Some services answer this call with the bare array; its refusal then says more.
  auto bare = json::from_text<std::vector<BackupSet>>(answer->body, options);
  if (bare) return std::move(*bare);
  const auto first = answer->body.find_first_not_of(" \t\r\n");
  const bool array = first != std::string::npos && answer->body[first] == '[';
  const json::Error& error = array ? bare.error() : enveloped.error();
  return std::unexpected(parse_failure(answer->url, error.message(), answer->body));
}

// Asks with scope=subscriber and accepts only the enveloped form.
std::expected<std::vector<BackupSet>, ApiError> list_backup_sets(const ApiClient& client) {
  return unwrap(read_success<Response<std::vector<BackupSet>>>(
      client.api_get(client.url("backup-sets?scope=subscriber"))));
}

std::expected<BackupSet, ApiError> create_backup_set(const ApiClient& client,
                                                     const CreateRemoteBackupSet& body) {
  return unwrap(read_success<Response<BackupSet>>(
      client.api_post(client.url("backup-sets"), json::to_text(body))));
}

std::expected<BackupSet, ApiError> update_backup_set(const ApiClient& client, std::string_view set_id,
                                                     const UpdateRemoteBackupSet& body) {
  return unwrap(read_success<Response<BackupSet>>(client.api_patch(
      client.url(fmt::format("backup-sets/{}", segment(set_id))), json::to_text(body))));
}

// 409 is checked before require_success, so it becomes protected_snapshots instead of a generic
// status error; any other non-2xx status is reported as usual.
std::expected<void, ApiError> delete_backup_set(const ApiClient& client, std::string_view set_id) {
  auto answer = client.api_delete(client.url(fmt::format("backup-sets/{}", segment(set_id))));
  if (answer && answer->status == 409) return std::unexpected(ApiError::protected_snapshots());
  return success_unread(std::move(answer));
}

std::expected<std::vector<Entry>, ApiError> list_keys(const ApiClient& client) {
  return unwrap(read_success<Response<std::vector<Entry>>>(client.api_get(client.url("keys"))));
}

std::expected<void, ApiError> put_key(const ApiClient& client, std::string_view key_id,
                                      const KeyDeposit& body) {
  return success_unread(
      client.api_put(client.url(fmt::format("keys/{}", segment(key_id))), json::to_text(body)));
}

std::expected<CreateSnapshotResponse, ApiError> post_snapshot(const ApiClient& client,
                                                              std::string_view set_id,
                                                              const CreateSnapshotRequest& body) {
  return read_success<CreateSnapshotResponse>(client.api_post(
      client.url(fmt::format("backup-sets/{}/snapshots", segment(set_id))), json::to_text(body)));
}

std::expected<std::vector<Snapshot>, ApiError> list_snapshot_page(
    const ApiClient& client, std::string_view set_id, const std::optional<SnapshotPageStart>& after) {
  return unwrap(read_success<Wrapper<std::vector<Snapshot>>>(
      client.api_get(snapshot_list_url(client, set_id, after))));
}

// kPageSize must match the limit=100 in snapshot_list_url, because a page shorter than that is
// taken as the last one. Each following page starts after the last entry's start time and id.
// Pages of 100, 100 and 37 give three requests and 237 snapshots.
std::expected<std::vector<Snapshot>, ApiError> list_snapshots(const ApiClient& client,
                                                              std::string_view set_id) {
  constexpr std::size_t kPageSize = 100;
  std::vector<Snapshot> all;
  std::optional<SnapshotPageStart> cursor;
  for (;;) {
    auto page = list_snapshot_page(client, set_id, cursor);
    if (!page) return std::unexpected(page.error());
    const bool last_page = page->size() < kPageSize;
    std::optional<SnapshotPageStart> next;
    // next is built only for a full page, and the repeat check below reads it only when the page
    // was full, so it always holds a value there.
    if (!last_page) next = SnapshotPageStart{page->back().start_time, page->back().id};
    all.insert(all.end(), std::make_move_iterator(page->begin()), std::make_move_iterator(page->end()));
    // A service that repeats its last page would otherwise be asked forever.
    if (last_page || (cursor && next->started_at == cursor->started_at && next->id == cursor->id)) {
      return all;
    }
    cursor = std::move(next);
  }
}

std::expected<Snapshot, ApiError> get_snapshot(const ApiClient& client, std::string_view snapshot_id) {
  return unwrap(read_success<Wrapper<Snapshot>>(
      client.api_get(client.url(fmt::format("snapshots/{}", segment(snapshot_id))))));
}

std::expected<void, ApiError> patch_snapshot(const ApiClient& client, std::string_view snapshot_id,
                                             const FinishSnapshotRequest& body) {
  return success_unread(client.api_patch(
      client.url(fmt::format("snapshots/{}", segment(snapshot_id))), json::to_text(body)));
}

std::expected<void, ApiError> delete_snapshot(const ApiClient& client, std::string_view snapshot_id) {
  return success_unread(
      client.api_delete(client.url(fmt::format("snapshots/{}", segment(snapshot_id)))));
}

// An empty JSON object is sent as the body, which also gives the request its JSON content type.
std::expected<void, ApiError> snapshot_heartbeat(const ApiClient& client,
                                                 std::string_view snapshot_id) {
  return success_unread(client.api_post(
      client.url(fmt::format("snapshots/{}/heartbeat", segment(snapshot_id))), "{}"));
}

// The plan and manifest calls pass kBulkRequestTimeout instead of leaving the timeout unset.
std::expected<ChunkPlanResponse, ApiError> plan_chunks(const ApiClient& client,
                                                       std::string_view snapshot_id,
                                                       const ChunkPlanRequest& body) {
  return unwrap(read_success<Wrapper<ChunkPlanResponse>>(
      client.api_post(client.url(fmt::format("snapshots/{}/chunks/plan", segment(snapshot_id))),
                      json::to_text(body), kBulkRequestTimeout)));
}

std::expected<void, ApiError> register_manifest(const ApiClient& client, std::string_view snapshot_id,
                                                const ManifestRequest& body) {
  return success_unread(
      client.api_post(client.url(fmt::format("snapshots/{}/manifest", segment(snapshot_id))),
                      json::to_text(body), kBulkRequestTimeout));
}

std::expected<SnapshotTreeResponse, ApiError> get_snapshot_tree(const ApiClient& client,
                                                                std::string_view snapshot_id,
                                                                std::optional<std::string_view> path,
                                                                bool recursive) {
  return read_success<SnapshotTreeResponse>(
      client.api_get(snapshot_tree_url(client, snapshot_id, path, recursive)));
}

// Only the files list of the answer is returned.
std::expected<std::vector<RestoreUrlResponse>, ApiError> get_restore_urls(
    const ApiClient& client, const RestoreUrlsRequest& body) {
  auto answer = read_success<RestoreUrlsResponse>(
      client.api_post(client.url("files/restore-urls"), json::to_text(body)));
  if (!answer) return std::unexpected(answer.error());
  return std::move(answer->files);
}

std::expected<RestoreUrlResponse, ApiError> renew_restore_url(const ApiClient& client,
                                                              std::string_view file_id,
                                                              const RestoreUrlRequest& body) {
  return read_success<RestoreUrlResponse>(client.api_post(
      client.url(fmt::format("files/{}/restore-url", segment(file_id))), json::to_text(body)));
}

// Builds on base_url directly, which gives the same address url() would give for this path. since
// and max are plain numbers and go in unencoded.
std::string device_poll_url(const ApiClient& client, std::uint64_t cursor, std::uint32_t max) {
  return fmt::format("{}/device/poll?since={}&max={}", client.base_url(), cursor, max);
}

// The path is encoded whole, slashes included: with path a/b and recursive set, the query is
// path=a%2Fb&recursive=true.
std::string snapshot_tree_url(const ApiClient& client, std::string_view snapshot_id,
                              std::optional<std::string_view> path, bool recursive) {
  std::string url = client.url(fmt::format("snapshots/{}/tree", segment(snapshot_id)));
  std::string query;
  if (path) query = "path=" + encode_uri_component(*path);
  if (recursive) query += query.empty() ? "recursive=true" : "&recursive=true";
  if (!query.empty()) url += "?" + query;
  return url;
}

// Both cursor fields are percent-encoded, so characters such as : or + in a start time reach the
// service as they are.
std::string snapshot_list_url(const ApiClient& client, std::string_view set_id,
                              const std::optional<SnapshotPageStart>& after) {
  std::string url =
      client.url(fmt::format("backup-sets/{}/snapshots?limit=100", segment(set_id)));
  if (after) {
    url += fmt::format("&before={}&before_id={}", encode_uri_component(after->started_at),
                       encode_uri_component(after->id));
  }
  return url;
}

// Sends no token and makes no retry; it only checks that something answers at the base URL within
// kProbeTimeout.
std::expected<void, ApiError> probe_service(const ApiClient& client) {
  http::Request request;
  request.url = client.base_url();
  request.timeout = kProbeTimeout;
  auto answer = client.http_client().send(request);
  // A head that arrived is an answer, even if its body then broke off.
  if (!answer && answer.error().status == 0) {
    return std::unexpected(ApiError::http(std::move(answer.error())));
  }
  return {};
}

}  // namespace ormavel::core::api
