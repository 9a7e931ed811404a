// The upload step of a run and the run step around it: scan, inventory,
// chunk plan, unchanged check, transfers, manifest and completion of one
// restore point; and the restore point's lifecycle calls, its heartbeat, the
// journal lock and the recovery of an interrupted earlier run.
//
// Blocking calls on the caller's thread; the transfers run on a bounded set of
// worker threads that the step starts and joins.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ormavel/core/api/snapshot.h"
#include "ormavel/core/backup/engine.h"
#include "ormavel/core/scan/scan.h"

namespace ormavel::core::backup {

inline constexpr std::size_t kPlanBatchSize = 10'000;
inline constexpr std::chrono::seconds kHeartbeatInterval{30};
inline constexpr std::chrono::milliseconds kHashingReportInterval{250};

struct UploadInput {
  std::vector<std::filesystem::path> roots;
  std::vector<std::string> exclude_patterns;
  std::optional<std::string> last_manifest_hash;  // "{restore point id}:{manifest hash}"
};

struct UploadOutcome {
  std::string snapshot_id;  // empty when unchanged
  std::optional<std::string> manifest_record;
  std::uint64_t total_files = 0;
  std::uint64_t uploaded_chunks = 0;
  std::uint64_t uploaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t skipped_files = 0;
  bool unchanged = false;
  scan::ScanSkips scan_skips;  // what the scan left out unread
};

// POST /backup-sets/{id}/snapshots for `local_snapshot_id`; the restore point
// as the service answered it, with the request's fields and zero stats.
std::expected<api::Snapshot, api::ApiError> create_snapshot(const api::ApiClient& client,
                                                            std::string_view set_id,
                                                            std::string_view local_snapshot_id,
                                                            Clock& clock = system_clock());
std::expected<void, api::ApiError> update_snapshot(const api::ApiClient& client,
                                                   std::string_view snapshot_id,
                                                   const api::FinishSnapshotRequest& request);

// Tells the service every 30 s (first after 30 s) that the run holding the
// restore point lives; late ticks fire at once. Failures are warnings. Stops
// when stopped or destroyed; a heartbeat in flight then ends at once, without
// a warning.
class SnapshotHeartbeat {
 public:
  SnapshotHeartbeat(api::ApiClient client, std::string snapshot_id, Clock& clock);
  ~SnapshotHeartbeat();
  SnapshotHeartbeat(const SnapshotHeartbeat&) = delete;
  SnapshotHeartbeat& operator=(const SnapshotHeartbeat&) = delete;
  void stop();

 private:
  std::atomic<bool> stopping_{false};  // the cancel flag of the heartbeat's requests
  std::jthread thread_;                // last: it starts once the flag exists
};

// The upload step for the restore point `snapshot_id` of the set `set_id`.
std::expected<UploadOutcome, EngineError> upload_snapshot(const BackupEngine& engine,
                                                          const std::shared_ptr<ProgressChannel>& progress,
                                                          const UploadInput& input,
                                                          const std::string& snapshot_id,
                                                          const std::string& set_id);

// The engine's run step: with a journal directory, holds the set's journal
// lock throughout, settles a pending earlier run (marks its restore point
// "failed" when it is still uploading or running), records the new local id,
// creates the restore point, keeps it alive while upload_snapshot runs, marks
// it "failed" on a failure, and clears the journal once the restore point is
// settled.
std::expected<UploadOutcome, EngineError> run_backup_engine(
    const BackupEngine& engine, const std::string& set_id, const UploadInput& input,
    const std::shared_ptr<ProgressChannel>& progress);

}  // namespace ormavel::core::backup
