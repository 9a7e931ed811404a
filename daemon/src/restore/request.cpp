#include "restore/request.h"

#include <filesystem>
#include <system_error>

#include "api/router.h"
#include "ormavel/core/api/endpoints.h"
#include "ormavel/core/random.h"
#include "ormavel/core/utf8_path.h"
#include "restore/authorized_client.h"
#include "restore/path_rules.h"
#include "restore/local_restore.h"
#include "restore/restore_task.h"
#include "snapshots/local_store.h"
#include "snapshots/routes.h"
#include "store/cells.h"

namespace ormavel::daemon::restore {

namespace fs = std::filesystem;
namespace http = core::http;
using api::ErrorCode;

namespace {

http::ServerResponse answer(unsigned status, std::string message, std::optional<ErrorCode> code = std::nullopt) {
  return api::json_response(status, JobResponse{false, {}, std::move(message), code});
}

http::ServerResponse started(std::string job_id) {
  return api::json_response(202, JobResponse{true, std::move(job_id), "Restore operation started", std::nullopt});
}

std::string os_text(const std::error_code& ec) { return core::IoError::from_os(ec.value()).message(); }

http::ServerResponse gate_refusal(state::OperationGateError refusal) {
  const auto code = refusal == state::OperationGateError::Busy ? std::optional(ErrorCode::OperationBusy) : std::nullopt;
  return answer(409, store::message(refusal), code);
}

// The folders `create_directories(path)` would make, innermost first.
std::vector<fs::path> missing_folders(const fs::path& path) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::path at = path.lexically_normal();
       !at.empty() && fs::symlink_status(at, ec).type() == fs::file_type::not_found; at = at.parent_path()) {
    if (at.has_filename()) out.push_back(at);
    if (at == at.parent_path()) break;
  }
  return out;
}

// The refusal of a restore point the service does not know, or of one that
// holds no files; none otherwise. A failure to ask is left to the restore,
// which reports it.
std::optional<http::ServerResponse> point_refusal(const std::expected<core::api::ApiClient, std::string>& client,
                                                  const std::string& snapshot_id) {
  if (snapshot_id.empty()) return answer(404, "Snapshot not found");
  if (!client) return std::nullopt;
  // Asked before the operation is admitted: an earlier operation's cancel does not cut it short.
  auto point = core::api::get_snapshot(client->with_cancel(nullptr), snapshot_id);
  if (!point && point.error().kind() == core::api::ApiError::Kind::NotFound) return answer(404, "Snapshot not found");
  if (point && point->status == "skipped") return answer(409, std::string(snapshots::kSkippedPointText));
  return std::nullopt;
}

http::ServerResponse cloud_road(const state::AppState& state, const RestoreRequest& request, fs::path target,
                                std::vector<fs::path> created, const WorkerOptions& options) {
  RestoreJob job{request.snapshot_id, {}, {}, std::move(target), std::move(created)};
  for (const std::string& path : request.paths) {
    auto selection = normalize_selection_path(path);
    if (!selection) return answer(400, "Invalid restore path");
    job.selections.push_back(std::move(*selection));
  }
  for (const std::string& selection : job.selections) {
    auto relative = parse_relative_path(selection);
    if (!relative) return answer(400, "Invalid restore path");
    job.relative_paths.push_back(std::move(*relative));
  }
  // The one client of the request and of the restore it starts.
  auto client = operation_client(state);
  if (auto refused = point_refusal(client, request.snapshot_id)) return std::move(*refused);
  if (auto admitted = state.begin_operation({"restore"}); !admitted) return gate_refusal(admitted.error());
  std::string job_id = core::uuid_v4();
  state.spawn_operation_task([state, job = std::move(job), client = std::move(client), options]() mutable {
    restore_task(state, std::move(job), std::move(client), options);
  });
  return started(std::move(job_id));
}


http::ServerResponse local_road(const state::AppState& state, const RestoreRequest& request, fs::path target) {
  // Signed out, with no profile to hold a local store: the gate would refuse it the same way.
  if (!store::active_profile_dir(state.fields().cells)) return gate_refusal(state::OperationGateError::SignInRequired);
  auto found = snapshots::find_local_snapshot(state, request.snapshot_id);
  if (!found) return answer(500, found.error().message());
  if (!*found) return answer(404, "Snapshot not found");
  fs::path source_root = (*found)->dir / "data";
  auto selection = select_local_restore_entries(source_root, request.paths, target);
  if (!selection) return answer(400, std::move(selection.error()));
  if (selection->files.empty() && selection->directories.empty()) return answer(400, "Nothing to restore");

  std::uint64_t bytes_total = 0;
  for (const LocalRestoreFile& file : selection->files) bytes_total += file.size;
  const store::SnapshotMetadata& meta = (*found)->metadata;
  state::OperationStatus status{"restore", meta.backup_set_name};
  status.files_total = selection->files.size();
  status.bytes_total = bytes_total;
  std::string job_id = core::uuid_v4();
  if (auto admitted = state.begin_operation(std::move(status)); !admitted) return gate_refusal(admitted.error());
  state.spawn_operation_task([state, created = meta.created_at, source_root = std::move(source_root),
                               target = std::move(target), selection = std::move(*selection),
                               name = std::optional<std::string>(meta.backup_set_name)] {
    local_restore_task(state, created, source_root, target, selection, name);
  });
  return started(std::move(job_id));
}

}  // namespace

http::ServerResponse restore_handler(const state::AppState& state, const RestoreRequest& request,
                                     const WorkerOptions& options) {
  if (request.paths.empty()) return answer(400, "Select at least one file or directory to restore");
  const fs::path requested = core::path_from_utf8(request.target_path);
  // Taken against the daemon's working folder, a relative target would put the files where nobody looks.
  if (!requested.empty() && !requested.is_absolute()) {
    return answer(400, "Target path must be an absolute path", ErrorCode::InvalidRestoreDestination);
  }
  std::vector<fs::path> created = missing_folders(requested);
  std::error_code ec;
  if (!requested.empty()) {
    fs::create_directories(requested, ec);
    // An existing file of that name is no folder to restore into.
    if (!ec && !fs::is_directory(requested, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) {
      remove_created_folders(created);
      return answer(400, "Target path is not writable: " + os_text(ec), ErrorCode::InvalidRestoreDestination);
    }
  }
  fs::path target = fs::canonical(requested, ec);
  if (ec) {
    remove_created_folders(created);
    return answer(400, "Target path could not be resolved: " + os_text(ec), ErrorCode::InvalidRestoreDestination);
  }

  // A refused request leaves no folder behind; a started restore removes them itself if it leaves them empty.
  http::ServerResponse response = state.is_authenticated()
                                      ? cloud_road(state, request, std::move(target), created, options)
                                      : local_road(state, request, std::move(target));
  if (response.status != 202) remove_created_folders(created);
  return response;
}

}  // namespace ormavel::daemon::restore
