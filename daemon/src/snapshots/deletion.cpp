// Deletion of one restore point: in the cloud, then the plans' remembered
// manifests, then the local copy, then the activity. Nothing done is undone
// when a later step fails.
#include <system_error>

#include <fmt/format.h>

#include "api/error_code.h"
#include "ormavel/core/api/endpoints.h"
#include "ormavel/core/log_seam.h"
#include "snapshots/local_store.h"
#include "snapshots/routes.h"

namespace ormavel::daemon::snapshots {

namespace http = core::http;

// The transitions lock is kept for the whole handler, so the busy check and the deletion see the
// same state. The answers are 401 when signed out or without a profile, 409 while an operation
// runs, and 404 for an id that cannot name a store folder.
http::ServerResponse delete_snapshot_handler(const state::AppState& state, std::string_view id) {
  auto transition = state.lock_transitions();
  if (!state.subscriber_verified() || !state.active_profile_dir()) {
    return http::ServerResponse::text(401, "Subscriber not verified");
  }
  if (state.current_operation()) {
    const core::json::Value busy(core::json::Value::Object{
        {"code", api::error_code_to_value(api::ErrorCode::OperationBusy)},
        {"message", core::json::Value(std::string("Operation in progress"))}});
    return http::ServerResponse::text(409, core::json::to_text(busy));
  }
  auto client = snapshot_api_client(state);
  if (!client) return std::move(client.error());
  // The id is checked only after the client is built, yet before any cloud call; an id with ':' or
  // one that is no single path component never reaches the service.
  if (!is_store_id(id)) return http::ServerResponse::empty(404);

  if (auto deleted = core::api::delete_snapshot(*client, id); !deleted) {
    if (deleted.error().kind() != core::api::ApiError::Kind::NotFound) {
      auto [status, body] = api::api_error_response(deleted.error());
      return http::ServerResponse::text(status, std::move(body));
    }
    // Gone already is as good as deleted, but the log says which it was.
    core::log_line(core::LogLevel::Info, kSnapshotsLogTarget,
                   fmt::format("Restore point {} is not known to the cloud service; nothing to delete there", id));
  }
  // The manifests are forgotten even when the cloud did not know the point; if this write fails,
  // the cloud deletion has already happened.
  if (auto saved = state.forget_last_manifests(); !saved) return http::ServerResponse::text(500, saved.error());

  auto local = find_local_snapshot(state, id);
  if (!local) return http::ServerResponse::text(500, local.error().message());
  // Without a local copy the deletion is complete, and no activity is recorded.
  if (!*local) return http::ServerResponse::empty(204);
  std::error_code ec;
  std::filesystem::remove_all((*local)->dir, ec);
  // A removal error is reported by its OS error text; part of the folder may already be gone.
  if (ec) return http::ServerResponse::text(500, core::IoError::from_os(ec.value()).message());

  // The metadata was read before the folder was removed, so it is still at hand for the activity
  // record.
  const auto& meta = (*local)->metadata;
  state.record_activity_while_locked(state::ActivityType::SnapshotDeleted,
                                     fmt::format("Deleted restore point from {}", meta.created_at),
                                     {{"plan", meta.backup_set_name}, {"created", meta.created_at}},
                                     meta.backup_set_name);
  return http::ServerResponse::empty(204);
}

}  // namespace ormavel::daemon::snapshots
