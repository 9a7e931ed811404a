/*
 * Turns a restore request's relative paths into folders to create and files to copy out of a
 * snapshot's source tree, then copies them into the target. select_local_restore_entries parses
 * and sorts the paths, drops any path lying within another kept one, decides whether the first
 * name is stripped, and expands selected folders through walk_folder; a shared set of display
 * paths admits each file once. local_restore_task computes totals from that selection and records
 * the start and the outcome around run_local_restore. run_local_restore creates every folder
 * before copying any file, copies through copy_into_place with one reused buffer and publishes
 * progress after each file.
 */
#include "restore/local_restore.h"

#include <algorithm>
#include <fmt/format.h>
#include <set>

#include "ormavel/core/io_error.h"
#include "ormavel/platform/file_reader.h"
#include "ormavel/platform/safe_folder.h"
#include "restore/file_restore.h"
#include "restore/path_rules.h"
#include "restore/progress.h"

namespace ormavel::daemon::restore {
namespace {

using platform::SafeFolder;
using Unexpected = std::unexpected<std::string>;

// One MiB, allocated once per run in run_local_restore and reused for every file copied.
constexpr std::size_t kCopyBufferSize = 1 << 20;

// Compares names component by component, so ["a","b"] lies within ["a"] but ["ab"] does not; every
// path lies within itself and within the empty path.
bool lies_within(const RelativePath& path, const RelativePath& folder) {
  return path.names.size() >= folder.names.size() &&
         std::equal(folder.names.begin(), folder.names.end(), path.names.begin());
}

// Callers only pass non-empty paths: the selection checks path.empty() first and the run refuses
// an empty relative path before calling this.
std::span<const std::string> parent_of(const RelativePath& path) {
  return {path.names.data(), path.names.size() - 1};
}

// Walks the folder at `start` below `root` depth first, the folder's entries in
// listing order, without following links; folders are reopened by name from
// the root, so the walk holds one descriptor per level at most briefly.
std::expected<void, std::string> walk_folder(const SafeFolder& root, const std::filesystem::path& source_root,
                                             const RelativePath& start, const std::filesystem::path& target,
                                             bool strip, std::set<std::string>& seen, LocalRestoreSelection& out) {
  // An explicit stack of relative paths replaces recursion.
  std::vector<RelativePath> pending{start};
  while (!pending.empty()) {
    RelativePath folder_path = std::move(pending.back());
    pending.pop_back();
    // Each popped folder is recorded before its listing, so a parent's destination always precedes
    // those of its subfolders.
    out.directories.push_back(destination_in(target, strip_first_component(folder_path, strip)));
    auto folder = root.open_folder(folder_path.names, false);
    // Errors name the source path, built from source_root, rather than the target.
    if (!folder) return Unexpected(core::path_error_text(destination_in(source_root, folder_path), folder.error()));
    auto entries = folder->list();
    if (!entries) return Unexpected(core::path_error_text(destination_in(source_root, folder_path), entries.error()));
    std::vector<RelativePath> subfolders;
    for (const auto& entry : *entries) {
      RelativePath child = folder_path;
      child.names.push_back(entry.name);
      if (entry.kind == SafeFolder::EntryKind::Folder) {
        subfolders.push_back(std::move(child));
        continue;
      }
      // A display path already taken, through this walk or another selected path, is skipped so
      // the file is copied and counted once.
      if (!seen.insert(child.display()).second) continue;
      // The size comes from the listing and feeds the byte totals; the destination drops the first
      // name when strip is set.
      out.files.push_back({destination_in(source_root, child),
                           destination_in(target, strip_first_component(child, strip)), child.display(),
                           entry.size});
    }
    // Reversed onto the stack so the first listed folder is walked first.
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) pending.push_back(std::move(*it));
  }
  return {};
}

// Copies `source_name` of `source` into a temporary file of `folder` and
// renames it over `name`: an earlier file stays intact until the copy is whole.
std::expected<void, std::string> copy_into_place(const SafeFolder& source, const std::string& source_name,
                                                 const SafeFolder& folder, const std::string& name,
                                                 std::vector<std::uint8_t>& buffer) {
  const auto source_path = source.path() / source_name;
  // The entry is read before opening so its read-only flag and modification time can be carried
  // onto the copy.
  auto info = source.entry(source_name);
  if (!info) return Unexpected(core::path_error_text(source_path, info.error()));
  auto input = source.open_file(source_name);
  if (!input) return Unexpected(core::path_error_text(source_path, input.error()));
  auto temporary = folder.create_temporary();
  if (!temporary) {
    return Unexpected(core::path_error_text(temporary.error().path, temporary.error().cause));
  }
  std::uint64_t offset = 0;
  while (true) {
    // Each chunk is written at the running offset and a read of zero bytes ends the loop; for a
    // 2.5 MiB file read in full 1 MiB buffers, writes land at offsets 0, 1048576 and 2097152.
    auto got = platform::read_some(*input, buffer);
    if (!got) return Unexpected(core::path_error_text(source_path, got.error()));
    if (*got == 0) break;
    if (auto written = temporary->write_at(offset, std::span(buffer).first(*got)); !written) {
      return Unexpected(core::path_error_text(temporary->path(), written.error()));
    }
    offset += *got;
  }
  // Errors from here on name the final destination, not the temporary, since that is the path the
  // user asked for.
  const auto destination = folder.path() / name;
  // Sync, read-only flag and modification time are all applied to the temporary before publish_as,
  // so the name only ever points at a finished copy; the time is set after the last write so
  // writing does not change it.
  if (auto synced = temporary->sync(); !synced) return Unexpected(core::path_error_text(destination, synced.error()));
  if (info->read_only) {
    if (auto set = temporary->set_read_only(true); !set) {
      return Unexpected(core::path_error_text(destination, set.error()));
    }
  }
  if (auto set = temporary->set_modified(info->modified); !set) {
    return Unexpected(core::path_error_text(destination, set.error()));
  }
  if (auto published = temporary->publish_as(name); !published) {
    return Unexpected(core::path_error_text(destination, published.error()));
  }
  return {};
}

// Bundles the references one run needs; they must outlive run_local_restore, and counters is
// updated in place so local_restore_task can read files_done afterwards.
struct LocalRun {
  const state::AppState& state;
  const LocalRestoreSelection& selection;
  const std::optional<std::string>& plan_name;
  core::Clock& clock;
  core::Clock::SteadyTime started;
  RestoreCounters counters;
};

std::expected<void, std::string> run_local_restore(LocalRun& run, const std::filesystem::path& source_root,
                                                   const std::filesystem::path& target) {
  // All folders are created before any file, and a failure there ends the run before anything is
  // copied.
  auto target_folder = open_restore_target(target);
  if (!target_folder) return Unexpected(target_folder.error());
  for (const auto& destination : run.selection.directories) {
    if (auto created = create_restore_folder(**target_folder, destination); !created) {
      return Unexpected(created.error());
    }
  }
  // A selection of folders only finishes here without opening the source tree.
  if (run.selection.files.empty()) return {};
  auto source = SafeFolder::open_trusted(source_root);
  if (!source) return Unexpected(core::path_error_text(source_root, source.error()));
  std::vector<std::uint8_t> buffer(kCopyBufferSize);
  // Cancellation is checked only between files, so a file already being copied is finished and
  // published first.
  const auto& cancel = run.state.fields().cancel_requested;
  for (const auto& file : run.selection.files) {
    if (cancel.load()) return Unexpected(std::string("Restore cancelled"));
    // Both paths are turned back into names under their roots; a failure or an empty result is
    // refused as an invalid path instead of copying onto the root itself.
    auto to = relative_to_target((*target_folder)->path(), file.destination);
    auto from = relative_to_target(source_root, file.source);
    if (!to || to->empty() || !from || from->empty()) return Unexpected(std::string(kInvalidRestorePath));
    auto folder = (*target_folder)->open_folder(parent_of(*to), true);
    if (!folder) {
      // A link met while opening the destination's parent yields the reparse-point refusal rather
      // than an OS error text.
      if (folder.error().os_error == platform::kLinkInTheWay) return Unexpected(std::string(kReparsePointRefusal));
      return Unexpected(core::path_error_text(file.destination.parent_path(), folder.error()));
    }
    auto source_folder = source->open_folder(parent_of(*from), false);
    if (!source_folder) return Unexpected(core::path_error_text(file.source.parent_path(), source_folder.error()));
    if (auto copied = copy_into_place(*source_folder, from->names.back(), *folder, to->names.back(), buffer);
        !copied) {
      return Unexpected(copied.error());
    }
    // Counters advance only after the file is published; bytes_done is passed capped at
    // bytes_total, as the progress code expects.
    run.counters.bytes_done += file.size;
    run.counters.files_done += 1;
    update_restore_progress(run.state, run.plan_name, file.display_path, run.started, run.clock.steady_now(),
                            {run.counters.files_done, run.counters.files_total,
                             std::min(run.counters.bytes_done, run.counters.bytes_total), run.counters.bytes_total});
  }
  return {};
}

}  // namespace

std::expected<LocalRestoreSelection, std::string> select_local_restore_entries(
    const std::filesystem::path& source_root, std::span<const std::string> requested,
    const std::filesystem::path& target) {
  std::vector<RelativePath> paths;
  for (const auto& text : requested) {
    auto path = checked_restore_path(text);
    if (!path) return Unexpected(path.error());
    paths.push_back(std::move(*path));
  }
  // Sorting by names puts a folder before everything under it, so one pass that keeps only paths
  // not within an earlier kept one drops nested selections: "c", "a/b", "a" sort to a, a/b, c and
  // keep a and c.
  std::sort(paths.begin(), paths.end());
  std::vector<RelativePath> kept;
  for (auto& path : paths) {
    const bool covered = std::any_of(kept.begin(), kept.end(), [&](const RelativePath& k) { return lies_within(path, k); });
    if (!covered) kept.push_back(std::move(path));
  }
  // With target "D:\Restore\Documents" and every path starting with "Documents",
  // "Documents/report.pdf" goes to the target's report.pdf instead of a nested Documents folder.
  const bool strip = shares_target_name(target, kept);

  auto root = SafeFolder::open_trusted(source_root);
  if (!root) return Unexpected(core::path_error_text(source_root, root.error()));
  LocalRestoreSelection selection;
  std::set<std::string> seen;
  for (const auto& path : kept) {
    const auto missing = fmt::format("Selected path does not exist in the snapshot: {}", path.backslashed());
    SafeFolder::EntryKind kind = SafeFolder::EntryKind::Folder;
    std::uint64_t size = 0;
    // The empty path stands for the whole source root and is treated as a folder without reading
    // any entry.
    if (!path.empty()) {
      auto parent = root->open_folder(parent_of(path), false);
      // Any failure to open the parent or read the entry is reported as a missing path, whatever
      // its OS cause.
      if (!parent) return Unexpected(missing);
      auto entry = parent->entry(path.names.back());
      if (!entry) return Unexpected(missing);
      kind = entry->kind;
      size = entry->size;
    }
    // Every kind that is not a folder is selected as a file, using the entry's size.
    if (kind != SafeFolder::EntryKind::Folder) {
      if (seen.insert(path.display()).second) {
        selection.files.push_back({destination_in(source_root, path),
                                   destination_in(target, strip_first_component(path, strip)), path.display(), size});
      }
      continue;
    }
    // The folder itself is recorded before walking it, so even an empty selected folder is
    // created.
    selection.directories.push_back(destination_in(target, strip_first_component(path, strip)));
    if (auto walked = walk_folder(*root, source_root, path, target, strip, seen, selection); !walked) {
      return Unexpected(walked.error());
    }
  }
  return selection;
}

void local_restore_task(const state::AppState& state, const std::string& created_at,
                        const std::filesystem::path& source_root, const std::filesystem::path& target,
                        const LocalRestoreSelection& selection, const std::optional<std::string>& backup_set_name) {
  // An injected clock in the options takes precedence over the system clock.
  core::Clock& clock = state.fields().options.clock != nullptr ? *state.fields().options.clock : core::system_clock();
  LocalRun run{state, selection, backup_set_name, clock, clock.steady_now(), {}};
  // Totals come from the selection before any copy, so progress is measured against the whole
  // selection.
  run.counters.files_total = selection.files.size();
  for (const auto& file : selection.files) run.counters.bytes_total += file.size;

  state.record_activity(state::ActivityType::RestoreStarted,
                        fmt::format("Restore started from the restore point of {}", created_at),
                        {{"created", created_at}}, backup_set_name);
  state.record_guide_milestone(state::GuideMilestone::RestoreTried);

  auto outcome = run_local_restore(run, source_root, target);
  if (outcome) {
    state.record_activity(state::ActivityType::RestoreCompleted,
                          fmt::format("Restore completed from the restore point of {}", created_at),
                          {{"created", created_at}, {"files", std::to_string(run.counters.files_done)}},
                          backup_set_name);
  } else if (state.fields().cancel_requested.load()) {
    state.record_activity(state::ActivityType::RestoreCancelled,
                          fmt::format("Restore cancelled from the restore point of {}", created_at),
                          {{"created", created_at}}, backup_set_name);
  } else {
    state.record_activity(state::ActivityType::RestoreFailed,
                          fmt::format("Restore failed from the restore point of {}: {}", created_at, outcome.error()),
                          {{"created", created_at}, {"error", outcome.error()}}, backup_set_name);
  }
  // Reached on every outcome, releasing the slot the request's begin_operation took.
  state.end_operation();
}

}  // namespace ormavel::daemon::restore
