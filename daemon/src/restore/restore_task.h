// One restore from the cloud, from the accepted request to its activity: the
// restore point's start time, the plan collected from the tree and checked
// against the target folder, the totals and the start, the transfer phase
// (restore/worker.h), the outcome and the freed operation slot.
//
// `restore_task` blocks for the whole run; the request builds the restore's
// one signed-in client and starts it on a thread of its own after claiming
// the operation slot, and every run ends it.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "ormavel/core/api/client.h"
#include "restore/path_rules.h"
#include "restore/plan.h"
#include "restore/worker.h"
#include "state/app_state.h"

namespace ormavel::daemon::restore {

struct RestoreJob {
  std::string snapshot_id;
  std::vector<std::string> selections;                // "/"-separated, in request order
  std::vector<RelativePath> relative_paths;  // one per selection, same order
  std::filesystem::path target;                       // created and canonical
  // The folders the request created for the target, innermost first: removed
  // again, while empty, when the restore ends.
  std::vector<std::filesystem::path> created_folders;
};

// Removes `folders` (innermost first) while each is empty; stops at the first
// that is not.
void remove_created_folders(const std::vector<std::filesystem::path>& folders);

// The files and folders of the selections, in sorted selection order, each
// listing path at most once; folder contents from their recursive listing
// through `client`.
// Entries of other types are recorded as unsupported and skipped. Planned
// destinations are still empty. Error: the failing listing's text.
std::expected<RestorePlan, std::string> collect_restore_plan(const state::AppState& state,
                                                             const core::api::ApiClient& client,
                                                             const std::string& snapshot_id,
                                                             std::vector<std::string> selections);

// Sets every destination inside `target` (the first component dropped when
// every selection starts with the target's own name), or fails with the
// first unsafe path's text, or "Nothing to restore".
std::expected<void, std::string> check_restore_plan(RestorePlan& plan, const std::filesystem::path& target,
                                                    std::span<const RelativePath> relative_paths);

// REQUIRES the operation slot claimed for this restore. Frees it. Every
// cloud call of the restore goes through `client` (`operation_client`); its
// failure to build is the restore's "could not start" text.
void restore_task(const state::AppState& state, RestoreJob job,
                  std::expected<core::api::ApiClient, std::string> client, const WorkerOptions& options = {});
// As above with the client built here.
void restore_task(const state::AppState& state, RestoreJob job, const WorkerOptions& options = {});

// For a stopping daemon: when the running operation is a restore (from the
// cloud or the local store), raises the cancel flag so that it ends within a
// chunk's cancel poll as a cancel from the user does, instead of keeping the
// process alive until its last file. A backup run is left alone. True when a
// restore was asked to stop.
bool cancel_running_restore(const state::AppState& state);

}  // namespace ormavel::daemon::restore
