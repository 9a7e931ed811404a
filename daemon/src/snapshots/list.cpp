// The restore-point list and the client builder that every restore-point
// route shares.
#include <fmt/format.h>

#include "api/error_code.h"
#include "api/router.h"
#include "ormavel/core/api/endpoints.h"
#include "ormavel/core/log_seam.h"
#include "restore/authorized_client.h"
#include "snapshots/local_store.h"
#include "snapshots/routes.h"
#include "store/cells.h"

namespace ormavel::daemon::snapshots {

namespace http = core::http;

namespace {

// Cloud points carry no plan name, so the caller's name is used for each one.
Snapshot from_cloud(core::api::Snapshot point, const std::string& plan_name) {
  return Snapshot{std::move(point.id),          std::move(point.backup_set_id), plan_name,
                  std::move(point.start_time),  point.stats.total_bytes,        point.stats.total_files,
                  std::move(point.status)};
}

Snapshot from_local(SnapshotMetadata record) {
  return Snapshot{std::move(record.id),         std::move(record.backup_set_id), std::move(record.backup_set_name),
                  std::move(record.created_at), record.total_size,               record.file_count,
                  std::move(record.status)};
}

}  // namespace

// Shared by the restore-point routes: a failed lookup gives 500 with its text, and being signed
// out gives 401.
std::expected<core::api::ApiClient, http::ServerResponse> snapshot_api_client(const state::AppState& state) {
  auto client = restore::signed_in_client(state);
  if (!client) return std::unexpected(http::ServerResponse::text(500, std::move(client.error())));
  if (!*client) return std::unexpected(http::ServerResponse::text(401, "Not authenticated"));
  return std::move(**client);
}

// `id` is either a local plan id or a cloud plan id. A known local plan uses its remote id, which
// may be absent; an unknown id is tried in the cloud as it stands.
http::ServerResponse list_snapshots(const state::AppState& state, std::string_view id) {
  const auto plan = state.backup_set(id);
  const std::string plan_name = plan ? plan->name : std::string();
  const std::optional<std::string> cloud_id = plan ? plan->remote_backup_set_id : std::optional<std::string>(id);

  auto client = restore::signed_in_client(state);
  if (!client) return http::ServerResponse::text(500, std::move(client.error()));
  // The cloud is asked only when signed in and a cloud plan id is known; every other case falls
  // through to the local records.
  if (*client && cloud_id) {
    auto points = core::api::list_snapshots(**client, *cloud_id);
    if (!points) {
      // The same text is logged and, for errors other than subscription or not-found, sent as the
      // 502 body.
      const std::string text = "list_snapshots remote call failed: " + points.error().message();
      core::log_line(core::LogLevel::Warn, kSnapshotsLogTarget, text);
      if (points.error().kind() == core::api::ApiError::Kind::SubscriptionRequired) {
        auto [status, body] = api::api_error_response(points.error());
        return http::ServerResponse::text(status, std::move(body));
      }
      if (points.error().kind() == core::api::ApiError::Kind::NotFound) {
        return http::ServerResponse::text(404, "Backup set not found");
      }
      return http::ServerResponse::text(502, text);
    }
    std::vector<Snapshot> out;
    out.reserve(points->size());
    for (auto& point : *points) out.push_back(from_cloud(std::move(point), plan_name));
    return api::json_response(200, out);
  }

  // Logged only for a local plan with no remote id; the signed-out case falls through without a
  // log line.
  if (!cloud_id) {
    core::log_line(core::LogLevel::Info, kSnapshotsLogTarget,
                   fmt::format("Backup set {} has no remote_backup_set_id; falling back to local metadata", id));
  }
  // Signed out, with no profile to hold a local store: the refusal of every restore-point route.
  if (!store::active_profile_dir(state.fields().cells)) return http::ServerResponse::text(401, "Not authenticated");
  // The local records come newest first, and records that cannot be read are left out.
  auto records = list_snapshot_metadata(state, id);
  if (!records) {
    const std::string text = "list_snapshot_metadata failed: " + records.error().message();
    core::log_line(core::LogLevel::Warn, kSnapshotsLogTarget, text);
    return http::ServerResponse::text(500, text);
  }
  std::vector<Snapshot> out;
  out.reserve(records->size());
  for (auto& record : *records) out.push_back(from_local(std::move(record)));
  return api::json_response(200, out);
}

}  // namespace ormavel::daemon::snapshots
