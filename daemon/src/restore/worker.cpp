/*
 * Runs the transfer phase of a cloud restore. It resolves the restore point's backup set, that
 * set's key id and the master key, opens the target and creates the planned folders. It then
 * fetches download descriptors 100 files at a time and verifies each file on a fixed pool of
 * slots. Each slot reuses its own chunk buffers and pipeline, and the slots share a pool of second
 * buffers. Verified files pass through DurableBatches to be flushed and renamed. Folder times and
 * modes are applied last, once all files are in place.
 */
#include "restore/worker.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "backup/retention.h"
#include "keys/key_for_id.h"
#include "ormavel/core/api/endpoints.h"
#include "ormavel/core/crypto/keys.h"
#include "ormavel/platform/free_memory.h"
#include "restore/authorized_client.h"
#include "restore/file_pool.h"
#include "restore/file_restore.h"
#include "restore/tree_walk.h"

namespace ormavel::daemon::restore {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBatchSize = 100;
const char* const kCancelled = "Restore cancelled";

bool cancel_requested(const state::AppState& state) { return state.fields().cancel_requested.load(); }

// The key id of the plan the restore point belongs to, from the subscriber's plans of every device.
std::expected<std::string, std::string> plan_key_id(const state::AppState& state, const core::api::ApiClient& client,
                                                    const std::string& plan_id) {
  auto plans = core::api::list_backup_sets(client);
  if (!plans) return std::unexpected(operation_failure(state, plans.error()));
  // The backup set is matched by id among all sets the client lists.
  const auto plan = std::find_if(plans->begin(), plans->end(), [&](const auto& p) { return p.id == plan_id; });
  if (plan == plans->end()) return std::unexpected(std::string("Backup set not found"));
  if (!plan->client_master_key_id) return std::unexpected(std::string("Backup is missing its encryption key identifier"));
  return *plan->client_master_key_id;
}

std::size_t components(const fs::path& path) { return static_cast<std::size_t>(std::distance(path.begin(), path.end())); }

// The folder's time as the platform can set it: before 1970 as 1970, and a
// time beyond what Windows can store left as the restore made it (as for files).
std::expected<std::optional<platform::FileTime>, std::string> parse_folder_time(const std::string& text) {
  const auto parsed = backup::parse_rfc3339_seconds(text);
  if (!parsed) return std::unexpected(fmt::format("Invalid restored directory mtime {}: {}", text,
                                                  "not an RFC 3339 date-time"));
  const std::int64_t seconds = parsed->seconds.time_since_epoch().count();
  // Example: a negative time becomes 0 seconds, while one above kMaxFileTimeSeconds gives no time,
  // so the folder keeps the time the restore gave it.
  if (seconds > kMaxFileTimeSeconds) return std::nullopt;
  if (seconds < 0) return platform::FileTime{0, 0};
  // The fraction is stored as is, so it is assumed to already be in the unit FileTime expects.
  return platform::FileTime{seconds, static_cast<std::uint32_t>(parsed->fraction.count())};
}

}  // namespace

std::expected<std::string, std::string> snapshot_backup_set_id(const state::AppState& state,
                                                               const core::api::ApiClient& client,
                                                               const std::string& snapshot_id) {
  auto point = core::api::get_snapshot(client, snapshot_id);
  if (!point) return std::unexpected(operation_failure(state, point.error()));
  return std::move(point->backup_set_id);
}

std::expected<RestoreDescriptor, std::string> fetch_restore_descriptor(const state::AppState& state,
                                                                       const core::api::ApiClient& client,
                                                                       const std::string& file_id) {
  // Uses one file's descriptor call with a capped answer size, as the batch call does.
  auto answer = core::api::renew_restore_url(client.with_answer_cap(kMaxDescriptorAnswerBytes), file_id, {});
  if (!answer) return std::unexpected(operation_failure(state, answer.error()));
  return restore_descriptor_from_response(*answer);
}

std::expected<DescriptorTable, std::string> fetch_restore_descriptors(const state::AppState& state,
                                                                      const core::api::ApiClient& client,
                                                                      std::span<const PlannedFile> batch) {
  std::vector<std::string> ids;
  ids.reserve(batch.size());
  for (const PlannedFile& file : batch) ids.push_back(file.file_id);
  // The bound matches the batch size used by run_restore_worker, so a batch it forms is never
  // refused here.
  if (ids.empty() || ids.size() > kBatchSize) {
    return std::unexpected(
        core::api::ApiError::invalid_response("Restore descriptor batch must contain 1..100 files").message());
  }
  DescriptorTable table;
  auto answer = core::api::get_restore_urls(client.with_answer_cap(kMaxDescriptorAnswerBytes), {"download", ids});
  if (answer) {
    const std::unordered_set<std::string> requested(ids.begin(), ids.end());
    for (const core::api::RestoreUrlResponse& file : *answer) {
      // The answer may contain only requested ids and each of them once; anything else fails the
      // whole batch.
      if (!requested.contains(file.file_id) || table.contains(file.file_id)) {
        return std::unexpected(std::string("Restore descriptor batch contains unexpected or duplicate files"));
      }
      table.emplace(file.file_id, restore_descriptor_from_response(file));
    }
  } else if (answer.error().kind() == core::api::ApiError::Kind::NotFound) {
    for (const std::string& id : ids) {
      if (cancel_requested(state)) return std::unexpected(std::string(kCancelled));
      auto single = fetch_restore_descriptor(state, client, id);
      if (!single) return std::unexpected(std::move(single.error()));
      table.insert_or_assign(id, std::move(*single));
    }
  } else {
    return std::unexpected(operation_failure(state, answer.error()));
  }
  // Catches files the service left out. Because `ids` is not deduplicated, it also fails when two
  // planned files share a file id.
  if (table.size() != ids.size()) return std::unexpected(std::string("Restore descriptor batch is incomplete"));
  return table;
}

std::expected<void, std::string> apply_directory_metadata(const state::AppState& state,
                                                          const core::api::ApiClient& client,
                                                          const platform::SafeFolder& target,
                                                          const std::string& snapshot_id,
                                                          std::span<const PlannedDirectory> directories) {
  std::vector<PlannedDirectory> innermost_first(directories.begin(), directories.end());
  // The sort puts deeper folders before their parents. Because it is stable, folders of equal
  // depth keep plan order.
  std::stable_sort(innermost_first.begin(), innermost_first.end(), [](const auto& a, const auto& b) {
    return components(a.destination) > components(b.destination);
  });
  for (const PlannedDirectory& dir : innermost_first) {
    // The parent is listed again for every folder, with no cache, so this costs one request per
    // planned folder.
    auto listing = fetch_snapshot_tree(state, client, snapshot_id, listing_parent(dir.server_path), false);
    if (!listing) return std::unexpected(std::move(listing.error()));
    const auto entry = std::find_if(listing->begin(), listing->end(),
                                    [&](const ListingEntry& e) { return e.path == dir.server_path; });
    if (entry == listing->end()) return std::unexpected(std::string("Restored directory metadata missing"));
    std::optional<platform::FileTime> modified;
    // A folder without an mtime still gets its mode; only its time is left unset.
    if (entry->mtime) {
      auto parsed = parse_folder_time(*entry->mtime);
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      modified = *parsed;
    }
    if (auto applied = apply_folder_metadata(target, dir.destination, entry->mode, modified); !applied) {
      return applied;
    }
  }
  return {};
}

namespace {

std::expected<void, std::string> run_restore_worker(const state::AppState& state, const core::api::ApiClient& client,
                                                    const WorkerInput& input, const RestorePlan& plan,
                                                    const WorkerOptions& options) {
  // These lookups come before the target is touched, so a missing set or key fails the restore
  // before any folder is created.
  auto plan_id = snapshot_backup_set_id(state, client, input.snapshot_id);
  if (!plan_id) return std::unexpected(std::move(plan_id.error()));
  auto key_id = plan_key_id(state, client, *plan_id);
  if (!key_id) return std::unexpected(std::move(key_id.error()));

  auto target = open_restore_target(input.target);
  if (!target) return std::unexpected(std::move(target.error()));
  for (const PlannedDirectory& dir : plan.directories) {
    // Every planned folder is created before any file is downloaded, so a file's destination
    // folder already exists.
    if (auto created = create_restore_folder(**target, dir.destination); !created) return created;
  }

  auto key = keys::master_key_for_id(state, client, *key_id);
  if (!key) return std::unexpected(std::move(key.error()));

  core::Clock& clock = *state.fields().options.clock;
  RestoreFileContext context(state, client);
  context.storage = core::storage::StorageClient(clock, options.storage)
                        .with_bandwidth_limit(state.current_settings().bandwidth_limit_mbps);
  // The legacy key is derived from the account key, and the local copy of the key is cleared once
  // both are in the context.
  context.account_key = *key;
  context.legacy_key = core::crypto::derive_legacy_dek(*key);
  context.plan_name = input.plan_name;
  context.files_total = input.files_total;
  context.bytes_total = input.bytes_total;
  context.started = input.started;
  context.target = *target;
  context.clock = &clock;
  context.batch_stop = std::make_shared<std::atomic<bool>>(false);
  *key = core::crypto::Key();

  // Example: with 8 configured downloads and 3 files the width is 3. With no files it is 1, so the
  // buffer and pipeline vectors are never empty.
  const std::size_t width = std::min(clamp_concurrency(state.config().backup.max_concurrent_downloads),
                                     std::max<std::size_t>(plan.files.size(), 1));
  // One set of chunk buffers and one chunk pipeline per thread slot, kept
  // warm from batch to batch on threads that live for the whole restore; the
  // second pair that lets a large file fetch ahead is shared by half the slots.
  std::vector<ChunkBuffers> buffers(width);
  SecondBufferPool seconds(second_pairs_for(width));
  std::vector<std::unique_ptr<ChunkPipeline>> pipelines;
  pipelines.reserve(width);
  for (ChunkBuffers& slot_buffers : buffers) {
    pipelines.push_back(std::make_unique<ChunkPipeline>(slot_buffers, &seconds));
  }
  std::optional<FileStepPool> pool;
  // The pool exists only when there are files, and the transfer loop runs only when there are
  // files, so pool is never used empty.
  if (!plan.files.empty()) pool.emplace(width);
  // A file step from the options replaces the context's own; DurableBatches is built on whichever
  // one is in place.
  if (options.files) context.files = options.files.get();
  // Verified files wait in batches for one flush of them all before their
  // renames; the renames of a batch go through while the next one downloads.
  DurableBatches durable(
      *context.files,
      [&](const std::string& server_path) {
        // A file counts as done only when its rename has gone through, not when it is verified.
        context.files_done->fetch_add(1);
        context.publish_progress(server_path);
      },
      DurableBatches::for_open_files(platform::open_file_limit()));
  const std::span<const PlannedFile> files(plan.files);
  const auto transfer = [&]() -> std::expected<void, std::string> {
    for (std::size_t first = 0; first < files.size(); first += kBatchSize) {
      if (cancel_requested(state)) return std::unexpected(std::string(kCancelled));
      const auto batch = files.subspan(first, std::min(kBatchSize, files.size() - first));
      auto table = fetch_restore_descriptors(state, client, batch);
      if (!table) return std::unexpected(std::move(table.error()));
      // The context points at this batch's table only while the batch runs, and is cleared before
      // the table goes out of scope.
      context.descriptors = &*table;
      auto done = pool->run(batch.size(), *context.batch_stop, [&](std::size_t index, std::size_t slot) {
        auto verified = verify_restored_file(context, batch[index], *pipelines[slot]);
        if (!verified) {
          // The user reads which file failed; a cancel is no file's failure.
          if (verified.error() == kCancelled) return std::expected<void, std::string>(std::unexpected(verified.error()));
          return std::expected<void, std::string>(
              std::unexpected(fmt::format("{}: {}", batch[index].server_path, verified.error())));
        }
        return durable.add(std::move(*verified));
      });
      context.descriptors = nullptr;
      // The first failing batch ends the transfer; later batches are never fetched.
      if (!done) return done;
    }
    return {};
  };
  auto transferred = transfer();
  // The files verified before a failure or a cancel stay restored; the first failure is the one reported.
  auto published = durable.finish();
  if (!transferred) return transferred;
  if (!published) return published;
  // Folder metadata is applied only when both the transfer and the final flush succeeded, and only
  // after every file has been written.
  return apply_directory_metadata(state, client, **target, input.snapshot_id, plan.directories);
}

}  // namespace

std::expected<void, std::string> restore_worker(const state::AppState& state, const core::api::ApiClient& client,
                                                const WorkerInput& input, const RestorePlan& plan,
                                                const WorkerOptions& options) {
  // What earlier backup runs left with the allocator for the next run goes
  // back first: a restore's buffers are other sizes, and its peak would sit
  // on top of that memory.
  platform::release_free_memory();
  // All of the run's buffers, pipelines and pools are freed when this call returns, which is what
  // lets the second release return their memory.
  auto outcome = run_restore_worker(state, client, input, plan, options);
  // The slots' chunk buffers were freed on threads of their own; their memory goes back now.
  platform::release_free_memory();
  return outcome;
}

}  // namespace ormavel::daemon::restore
