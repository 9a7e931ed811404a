#include "restore/request.h"

#include <filesystem>
#include <system_error>

#include "api/router.h"
#include "ormavel/core/random.h"
#include "restore/path_rules.h"
#include "restore/local_restore.h"
#include "restore/restore_task.h"
#include "snapshots/local_store.h"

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

http::ServerResponse cloud_road(const state::AppState& state, const RestoreRequest& request, fs::path target,
                                const WorkerOptions& options) {
  RestoreJob job{request.snapshot_id, {}, {}, std::move(target)};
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
  if (auto admitted = state.begin_operation({"restore"}); !admitted) return gate_refusal(admitted.error());
  std::string job_id = core::uuid_v4();
  state.spawn_operation_task(
      [state, job = std::move(job), options]() mutable { restore_task(state, std::move(job), options); });
  return started(std::move(job_id));
}


http::ServerResponse local_road(const state::AppState& state, const RestoreRequest& request, fs::path target) {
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
  const fs::path requested(request.target_path);
  std::error_code ec;
  if (!requested.empty()) {
    fs::create_directories(requested, ec);
    // An existing file of that name is no folder to restore into.
    if (!ec && !fs::is_directory(requested, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return answer(400, "Target path is not writable: " + os_text(ec), ErrorCode::InvalidRestoreDestination);
  }
  fs::path target = fs::canonical(requested, ec);
  if (ec) return answer(400, "Target path could not be resolved: " + os_text(ec), ErrorCode::InvalidRestoreDestination);

  if (state.is_authenticated()) return cloud_road(state, request, std::move(target), options);
  return local_road(state, request, std::move(target));
}

}  // namespace ormavel::daemon::restore
