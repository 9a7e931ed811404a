// The transfer phase of a cloud restore: the restore point's plan and key,
// the planned folders, then the planned files in batches of at most 100
// (one descriptor request per batch), up to `max_concurrent_downloads` files
// at once on a bounded set of threads, and last the folders' read-only
// state and modification times. Files already in place stay after a
// failure; nothing is rolled back. Keys are zeroed when the worker ends.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "ormavel/core/api/client.h"
#include "ormavel/core/clock.h"
#include "ormavel/core/http/client.h"
#include "restore/descriptor.h"
#include "restore/durable_files.h"
#include "restore/plan.h"
#include "state/app_state.h"

namespace ormavel::daemon::restore {

struct WorkerInput {
  std::string snapshot_id;
  std::filesystem::path target;  // canonical; every planned destination lies under it
  std::optional<std::string> plan_name;
  std::uint64_t files_total = 0;
  std::uint64_t bytes_total = 0;
  core::Clock::SteadyTime started;
};

// Every cloud call below goes through `client`, the restore's one signed-in
// client (`operation_client`).

// Seams for tests and the benchmark.
struct WorkerOptions {
  core::http::ClientOptions storage;  // the storage endpoints' transport
  std::shared_ptr<DurableFileLayer> files;  // none: the platform's
};

// One descriptor, by its own request (a batch answered 404).
std::expected<RestoreDescriptor, std::string> fetch_restore_descriptor(const state::AppState& state,
                                                                       const core::api::ApiClient& client,
                                                                       const std::string& file_id);

// Success, or the first failure's text ("Restore cancelled" once the cancel
// flag is seen).
std::expected<void, std::string> restore_worker(const state::AppState& state, const core::api::ApiClient& client,
                                                const WorkerInput& input, const RestorePlan& plan,
                                                const WorkerOptions& options = {});

// The restore point's plan id.
std::expected<std::string, std::string> snapshot_backup_set_id(const state::AppState& state,
                                                               const core::api::ApiClient& client,
                                                               const std::string& snapshot_id);

// The descriptors of one batch, keyed by file id; a 404 falls back to one
// request per file. Every requested id must be answered exactly once.
std::expected<DescriptorTable, std::string> fetch_restore_descriptors(
    const state::AppState& state, const core::api::ApiClient& client, std::span<const PlannedFile> batch);

// Each planned folder's mode (read-only state only) and modification time
// from its parent's listing, innermost folders first.
std::expected<void, std::string> apply_directory_metadata(const state::AppState& state,
                                                          const core::api::ApiClient& client,
                                                          const platform::SafeFolder& target,
                                                          const std::string& snapshot_id,
                                                          std::span<const PlannedDirectory> directories);

}  // namespace ormavel::daemon::restore
