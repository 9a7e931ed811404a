// POST /api/restore: checks the request and its target folder, takes the
// operation slot and starts the restore on a thread of its own, from the
// cloud when signed in, else from the local snapshot store. Every outcome
// is answered as a JobResponse. No state; any thread.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "api/error_code.h"
#include "ormavel/core/api/wire.h"
#include "ormavel/core/http/server.h"
#include "ormavel/core/json/record.h"
#include "restore/worker.h"
#include "state/app_state.h"

namespace ormavel::daemon::restore {

struct RestoreRequest {
  std::string snapshot_id;
  std::vector<std::string> paths;
  std::string target_path;
};

struct JobResponse {
  bool success = false;
  std::string job_id;
  std::string message;
  std::optional<api::ErrorCode> code;
};

constexpr auto json_record(std::type_identity<RestoreRequest>) {
  using R = RestoreRequest;
  using core::json::field;
  return core::json::record<R>("RestoreRequest", field("snapshot_id", &R::snapshot_id), field("paths", &R::paths),
                               field("target_path", &R::target_path));
}

constexpr auto json_record(std::type_identity<JobResponse>) {
  using R = JobResponse;
  using core::json::field;
  return core::json::record<R>("JobResponse", field("success", &R::success), field("job_id", &R::job_id),
                               field("message", &R::message), field("code", &R::code, core::api::wire::kOptional));
}

// `options` reach the started restore (tests: transports, the file step).
core::http::ServerResponse restore_handler(const state::AppState& state, const RestoreRequest& request,
                                           const WorkerOptions& options = {});

}  // namespace ormavel::daemon::restore
