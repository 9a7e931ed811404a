#include "ormavel/core/api/endpoints.h"

#include <fmt/core.h>

namespace ormavel::core::api {
namespace {

std::expected<void, ApiError> success_unread(std::expected<http::Response, ApiError> answer) {
  auto checked = require_success(std::move(answer));
  if (!checked) return std::unexpected(checked.error());
  return {};
}

}  // namespace

std::expected<void, ApiError> delete_backup_set(const ApiClient& client, std::string_view set_id) {
  auto answer = client.api_delete(client.url(fmt::format("backup-sets/{}", set_id)));
  if (answer && answer->status == 409) return std::unexpected(ApiError::protected_snapshots());
  return success_unread(std::move(answer));
}

std::expected<void, ApiError> delete_snapshot(const ApiClient& client, std::string_view snapshot_id) {
  return success_unread(client.api_delete(client.url(fmt::format("snapshots/{}", snapshot_id))));
}

std::expected<void, ApiError> snapshot_heartbeat(const ApiClient& client,
                                                 std::string_view snapshot_id) {
  return success_unread(
      client.api_post(client.url(fmt::format("snapshots/{}/heartbeat", snapshot_id)), "{}"));
}

std::string device_poll_url(const ApiClient& client, std::uint64_t cursor, std::uint32_t max) {
  return fmt::format("{}/device/poll?since={}&max={}", client.base_url(), cursor, max);
}

std::string snapshot_tree_url(const ApiClient& client, std::string_view snapshot_id,
                              std::optional<std::string_view> path, bool recursive) {
  std::string url = client.url(fmt::format("snapshots/{}/tree", snapshot_id));
  std::string query;
  if (path) query = "path=" + encode_uri_component(*path);
  if (recursive) query += query.empty() ? "recursive=true" : "&recursive=true";
  if (!query.empty()) url += "?" + query;
  return url;
}

std::string snapshot_list_url(const ApiClient& client, std::string_view set_id,
                              const std::optional<SnapshotPageStart>& after) {
  std::string url = client.url(fmt::format("backup-sets/{}/snapshots?limit=100", set_id));
  if (after) {
    url += fmt::format("&before={}&before_id={}", encode_uri_component(after->started_at),
                       encode_uri_component(after->id));
  }
  return url;
}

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
