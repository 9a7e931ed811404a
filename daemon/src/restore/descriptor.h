// The download instructions of one restored file as the restore keeps them,
// their check that they describe the whole file, and the context one restore
// shares with its concurrent per-file steps.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ormavel/core/api/client.h"
#include "ormavel/core/api/restore_url.h"
#include "ormavel/core/clock.h"
#include "ormavel/core/crypto/key.h"
#include "ormavel/core/restore/chunk_download.h"
#include "ormavel/core/storage/storage_client.h"
#include "ormavel/platform/safe_folder.h"
#include "restore/durable_files.h"
#include "state/app_state.h"

namespace ormavel::daemon::restore {

using RestoreDescriptorChunk = core::restore::ChunkSource;

struct RestoreDescriptor {
  std::optional<std::int64_t> mtime;  // seconds since 1970-01-01 UTC
  std::vector<RestoreDescriptorChunk> chunks;
  std::optional<std::string> hash;  // SHA-256 of the whole file, hex
  std::optional<std::string> mode;  // octal digits
  std::uint64_t size = 0;
  std::optional<std::chrono::system_clock::time_point> expires_at;
};

using DescriptorTable = std::map<std::string, RestoreDescriptor>;

// Copies the answer's fields; an `expires_at` that is no RFC 3339 date-time
// leaves the descriptor without expiry. Cannot fail.
RestoreDescriptor restore_descriptor_from_response(const core::api::RestoreUrlResponse& response);

// Whether the chunks tile the file exactly from 0 to `listed_size` and the
// whole-file hash is 64 hex digits; the first failing text otherwise.
std::expected<void, std::string> check_chunk_coverage(const RestoreDescriptor& descriptor,
                                                      std::uint64_t listed_size);

// Size, whole-file hash, mtime, mode and each chunk's hash, offset and
// length equal (URLs, headers and expiry may differ).
bool same_integrity_metadata(const RestoreDescriptor& a, const RestoreDescriptor& b);

// What one restore shares with its concurrent per-file steps. The worker
// builds one per batch (only `descriptors` differs between batches) and
// keeps it, the table and the counters alive while the steps run; steps read
// everything but the two atomic counters, which they add to.
struct RestoreFileContext {
  RestoreFileContext(state::AppState shared, core::api::ApiClient client)
      : state(std::move(shared)), api(std::move(client)) {}

  state::AppState state;
  // The restore's signed-in client, for renewals of download access.
  core::api::ApiClient api;
  const DescriptorTable* descriptors = nullptr;
  core::storage::StorageClient storage;
  core::crypto::Key account_key;
  core::crypto::Key legacy_key;
  std::shared_ptr<std::atomic<std::uint64_t>> files_done = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_done = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<std::string> plan_name;
  std::uint64_t files_total = 0;
  std::uint64_t bytes_total = 0;
  core::Clock::SteadyTime started{};
  // The open target folder; every destination lies under `target->path()`.
  std::shared_ptr<const platform::SafeFolder> target;
  // Wall time of the expiry checks and steady time of the progress.
  core::Clock* clock = &core::system_clock();
  // Flushes and renames verified files into place.
  DurableFileLayer* files = &platform_file_layer();

  // Raised by the worker to drop the steps still running (one of the batch
  // failed); the steps then end as on a cancel. None: only the user's cancel.
  std::shared_ptr<std::atomic<bool>> batch_stop;

  const std::atomic<bool>& cancel_flag() const { return state.fields().cancel_requested; }
  const std::atomic<bool>* batch_stop_flag() const { return batch_stop.get(); }
  bool cancelled() const { return cancel_flag().load() || (batch_stop && batch_stop->load()); }
  // Stores the restore's status from the counters, `server_path` as its current file.
  void publish_progress(const std::string& server_path) const;
};

}  // namespace ormavel::daemon::restore
