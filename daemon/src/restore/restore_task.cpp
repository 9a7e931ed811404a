/*
 * Runs one cloud restore from its accepted job to its final activity. The restore point's start
 * time is fetched first and names the run in every activity. collect_restore_plan then lists each
 * selection through a PlanCollector, which caches parent-folder listings and drops repeated paths,
 * and check_restore_plan gives every listed path a destination inside the target. restore_worker
 * does the transfer. The cancel flag in the shared AppState, raised by cancel_running_restore, is
 * polled between these steps. On every return path the Tidy guard removes the target folders made
 * for the run while they are empty, then ends the operation slot.
 */
#include "restore/restore_task.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "ormavel/core/api/endpoints.h"
#include "restore/authorized_client.h"
#include "restore/path_rules.h"
#include "restore/tree_walk.h"

namespace ormavel::daemon::restore {

namespace fs = std::filesystem;
using state::ActivityType;

namespace {

bool cancel_requested(const state::AppState& state) { return state.fields().cancel_requested.load(); }

// Every activity here goes out with no fourth argument (std::nullopt), so callers give only the
// type, the text and the parameters.
void record(const state::AppState& state, ActivityType type, std::string message, const state::AppState::Params& params) {
  state.record_activity(type, std::move(message), params, std::nullopt);
}

// The restore point's start time, which names it in every activity.
std::expected<std::string, std::string> restore_point_start(const core::api::ApiClient& client,
                                                            const std::string& snapshot_id) {
  // Not cut short by a cancel: a cancel this early is seen by the planning next.
  auto point = core::api::get_snapshot(client.with_cancel(nullptr), snapshot_id);
  // The API error's own text becomes the failure, which restore_task reports as "could not start".
  if (!point) return std::unexpected(point.error().message());
  // An empty start time is refused because the start time is the only name the restore point gets
  // in the activities that follow.
  if (point->start_time.empty()) return std::unexpected(std::string("The restore point has no start time"));
  return std::move(point->start_time);
}

// Plan collection with its listing cache and the sets that keep it free of repeats.
class PlanCollector {
 public:
  // Holds `snapshot_id` by reference, so the caller's string must outlive the collector.
  PlanCollector(const state::AppState& state, const core::api::ApiClient& client, const std::string& snapshot_id)
      : state_(state), client_(client), snapshot_id_(snapshot_id) {}

  // Lists the selection's parent folder rather than the selection itself. Sorted selections that
  // share a parent then cost one request, because the listing is cached.
  std::expected<void, std::string> add_selection(const std::string& selection) {
    auto parent = listing(listing_parent(selection));
    if (!parent) return std::unexpected(std::move(parent.error()));
    const auto found = std::find_if((*parent)->begin(), (*parent)->end(),
                                    [&](const ListingEntry& e) { return e.path == selection; });
    // A selection that is absent from its parent's listing adds nothing and is not an error.
    if (found == (*parent)->end()) return {};
    const ListingEntry entry = *found;
    // Only "file" and "directory" entries are planned; anything else is recorded as unsupported
    // and planning goes on.
    if (entry.entry_type != "file" && entry.entry_type != "directory") {
      unsupported(entry);
      return {};
    }
    if (!entry.is_dir) {
      add_file(entry);
      return {};
    }
    // The selected folder is planned before its contents, so an empty folder is still recreated.
    add_directory(entry.path);
    // Used once and dropped: a whole subtree is not kept beside the plan.
    auto contents = fetch_snapshot_tree(state_, client_, snapshot_id_, entry.path, true);
    if (!contents) return std::unexpected(std::move(contents.error()));
    // All folders of the subtree are added in a first pass and files in a second, so a subtree's
    // directories come before its files in plan order.
    for (const ListingEntry& inner : *contents) {
      if (inner.is_dir) add_directory(inner.path);
    }
    for (const ListingEntry& inner : *contents) {
      if (inner.is_dir) continue;
      if (inner.entry_type != "file") {
        unsupported(inner);
      } else {
        add_file(inner);
      }
    }
    return {};
  }

  // Moves the plan out; the collector holds an empty plan afterwards and is not reused.
  RestorePlan take() { return std::move(plan_); }

 private:
  std::expected<const std::vector<ListingEntry>*, std::string> listing(const std::string& dir) {
    // Returns a pointer into the std::map, which stays valid when later listings are inserted
    // because map nodes never move.
    if (auto cached = cache_.find(dir); cached != cache_.end()) return &cached->second;
    auto fetched = fetch_snapshot_tree(state_, client_, snapshot_id_, dir, false);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    return &cache_.emplace(dir, std::move(*fetched)).first->second;
  }

  void unsupported(const ListingEntry& entry) {
    record(state_, ActivityType::RestoreUnsupportedEntry,
           fmt::format("Skipped unsupported {}: {}", entry.entry_type, entry.path),
           {{"kind", entry.entry_type}, {"path", entry.path}});
  }

  void add_file(const ListingEntry& entry) {
    // Entries without a file id are dropped without a record. A path already planned is dropped
    // too. Example: selections "/a" and "/a/b.txt" sort with "/a" first, so "/a/b.txt" arrives a
    // second time and is skipped.
    if (!entry.file_id || !file_paths_.insert(entry.path).second) return;
    plan_.files.push_back({*entry.file_id, entry.path, {}, entry.size});
  }

  void add_directory(const std::string& path) {
    // The destination is left empty here; check_restore_plan fills it.
    if (directory_paths_.insert(path).second) plan_.directories.push_back({{}, path});
  }

  const state::AppState& state_;
  const core::api::ApiClient& client_;
  const std::string& snapshot_id_;
  std::map<std::string, std::vector<ListingEntry>> cache_;
  std::unordered_set<std::string> file_paths_;
  std::unordered_set<std::string> directory_paths_;
  RestorePlan plan_;
};

// The destination of one listing path, or none when it is unsafe or leaves the target.
enum class Checked { Ok, Unsafe, Outside };
// `out` is written only on Ok, so a failing path leaves the planned destination untouched.
Checked destination_of(const std::string& server_path, const fs::path& target, bool strip, fs::path& out) {
  auto relative = parse_relative_path(server_path);
  if (!relative) return Checked::Unsafe;
  const fs::path joined = destination_in(target, strip_first_component(*relative, strip));
  if (!is_inside_target(target, joined)) return Checked::Outside;
  out = joined;
  return Checked::Ok;
}

}  // namespace

std::expected<RestorePlan, std::string> collect_restore_plan(const state::AppState& state,
                                                             const core::api::ApiClient& client,
                                                             const std::string& snapshot_id,
                                                             std::vector<std::string> selections) {
  // Sorting and removing repeats makes the plan order independent of request order. It also lets a
  // parent folder's selection come before its children's.
  std::sort(selections.begin(), selections.end());
  selections.erase(std::unique(selections.begin(), selections.end()), selections.end());
  PlanCollector collector(state, client, snapshot_id);
  for (const std::string& selection : selections) {
    // Checked before each selection, so a cancel stops planning between listings as well as inside
    // fetch_snapshot_tree.
    if (cancel_requested(state)) return std::unexpected(std::string("Restore cancelled"));
    if (auto added = collector.add_selection(selection); !added) return std::unexpected(std::move(added.error()));
  }
  return collector.take();
}

std::expected<void, std::string> check_restore_plan(RestorePlan& plan, const fs::path& target,
                                                    std::span<const RelativePath> relative_paths) {
  // Decided once for the whole plan, so every path drops its first component or none does.
  const bool strip = shares_target_name(target, relative_paths);
  // Returns at the first bad path. Destinations set before it stay in the plan, but the caller
  // abandons the plan on any error.
  for (PlannedFile& file : plan.files) {
    switch (destination_of(file.server_path, target, strip, file.destination)) {
      case Checked::Ok: break;
      case Checked::Unsafe: return std::unexpected(std::string("Server returned an unsafe restore path"));
      case Checked::Outside:
        return std::unexpected(std::string("Server returned a restore path outside the target directory"));
    }
  }
  for (PlannedDirectory& dir : plan.directories) {
    switch (destination_of(dir.server_path, target, strip, dir.destination)) {
      case Checked::Ok: break;
      case Checked::Unsafe: return std::unexpected(std::string("Server returned an unsafe restore directory"));
      case Checked::Outside:
        return std::unexpected(std::string("Server returned a restore directory outside the target directory"));
    }
  }
  // Checked after the loops, so a plan whose selections all came out missing, unsupported or
  // without file ids fails with this text.
  if (plan.files.empty() && plan.directories.empty()) return std::unexpected(std::string("Nothing to restore"));
  return {};
}

void remove_created_folders(const std::vector<fs::path>& folders) {
  for (const fs::path& folder : folders) {
    std::error_code ec;
    // Stops at the first folder that is not empty, cannot be read or cannot be removed. Innermost
    // first means a parent is tried only after its child has gone.
    if (!fs::is_empty(folder, ec) || ec || !fs::remove(folder, ec)) return;
  }
}

void restore_task(const state::AppState& state, RestoreJob job, const WorkerOptions& options) {
  // A failure to build the client is not handled here; the other overload reports it as "could not
  // start".
  auto client = operation_client(state);
  restore_task(state, std::move(job), std::move(client), options);
}

void restore_task(const state::AppState& state, RestoreJob job, std::expected<core::api::ApiClient, std::string> client,
                  const WorkerOptions& options) {
  // A target folder made for this restore and left empty goes before the operation ends.
  struct Tidy {
    // Refers to the job's folder list; `job` is a parameter, so it outlives this local guard.
    const state::AppState& state;
    const std::vector<fs::path>& folders;
    // Runs on every return below. Folders are removed before the slot is freed, so a new operation
    // never starts while this run is still tidying the target.
    ~Tidy() {
      remove_created_folders(folders);
      state.end_operation();
    }
  } tidy{state, job.created_folders};
  // A client that failed to build is turned into the same error type as a failed lookup, so both
  // reach the one RestoreNotStarted record.
  auto created = client ? restore_point_start(*client, job.snapshot_id)
                        : std::expected<std::string, std::string>(std::unexpected(client.error()));
  if (!created) {
    record(state, ActivityType::RestoreNotStarted, fmt::format("Restore could not start: {}", created.error()),
           {{"error", created.error()}});
    return;
  }

  auto plan = collect_restore_plan(state, *client, job.snapshot_id, job.selections);
  std::expected<void, std::string> checked;
  if (!plan) {
    checked = std::unexpected(std::move(plan.error()));
  } else if (cancel_requested(state)) {
    checked = std::unexpected(std::string("Restore cancelled"));
  } else {
    checked = check_restore_plan(*plan, job.target, job.relative_paths);
  }
  if (!checked) {
    // When the flag is up, any preparation failure is reported as a cancel, whatever its text
    // says.
    if (cancel_requested(state)) {
      record(state, ActivityType::RestoreCancelled,
             fmt::format("Restore preparation cancelled: {}", checked.error()), {{"created", *created}});
    } else {
      record(state, ActivityType::RestoreFailed, fmt::format("Restore preparation failed: {}", checked.error()),
             {{"created", *created}, {"error", checked.error()}});
    }
    return;
  }

  // The totals are set before RestoreStarted is recorded, so progress has its denominators from
  // the first file.
  std::uint64_t bytes_total = 0;
  for (const PlannedFile& file : plan->files) bytes_total += file.size;
  const std::uint64_t files_total = plan->files.size();
  state.set_operation_totals(files_total, bytes_total);
  record(state, ActivityType::RestoreStarted, fmt::format("Restore started from the restore point of {}", *created),
         {{"created", *created}});
  // Recorded only once preparation has succeeded.
  state.record_guide_milestone(state::GuideMilestone::RestoreTried);

  const WorkerInput input{job.snapshot_id, job.target, std::nullopt, files_total, bytes_total,
                          state.fields().options.clock->steady_now()};
  auto outcome = restore_worker(state, *client, input, *plan, options);
  if (outcome) {
    record(state, ActivityType::RestoreCompleted,
           fmt::format("Restore completed from the restore point of {}", *created),
           {{"created", *created}, {"files", std::to_string(files_total)}});
  } else if (cancel_requested(state)) {
    record(state, ActivityType::RestoreCancelled,
           fmt::format("Restore cancelled from the restore point of {}", *created), {{"created", *created}});
  } else {
    record(state, ActivityType::RestoreFailed,
           fmt::format("Restore failed from the restore point of {}: {}", *created, outcome.error()),
           {{"created", *created}, {"error", outcome.error()}});
  }
}

bool cancel_running_restore(const state::AppState& state) {
  const auto running = state.current_operation();
  // Neither an idle slot nor a running operation of another type is touched; only the flag is
  // raised, and the run itself ends the operation.
  if (!running || running->operation_type != "restore") return false;
  state.fields().cancel_requested.store(true);
  return true;
}

}  // namespace ormavel::daemon::restore
