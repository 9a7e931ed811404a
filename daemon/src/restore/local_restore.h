// The restore from the local snapshot store: the files of a restore point's
// "data" folder copied into the target. The selection runs while the request
// waits; the task runs after the operation gate admitted the restore and
// releases the operation slot at its end. Neither follows a link: not in the
// source ("data") tree, not in the target.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "state/app_state.h"

namespace ormavel::daemon::restore {

struct LocalRestoreFile {
  std::filesystem::path source;
  std::filesystem::path destination;
  std::string display_path;  // e.g. "Documents/report.pdf"
  std::uint64_t size = 0;
};

struct LocalRestoreSelection {
  std::vector<LocalRestoreFile> files;
  std::vector<std::filesystem::path> directories;
};

// The folders to create and the files to copy for `requested` (the request's
// paths) from `source_root` (the "data" folder) into `target`. Refusals:
// "Invalid restore path", "Selected path does not exist in the snapshot: {}",
// or a walk's or metadata read's error text.
std::expected<LocalRestoreSelection, std::string> select_local_restore_entries(
    const std::filesystem::path& source_root, std::span<const std::string> requested,
    const std::filesystem::path& target);

// Runs the admitted restore to its end on the calling thread: the activities
// restore_started and then one of restore_completed, restore_cancelled,
// restore_failed; progress after every file; end_operation last.
void local_restore_task(const state::AppState& state, const std::string& created_at,
                        const std::filesystem::path& source_root, const std::filesystem::path& target,
                        const LocalRestoreSelection& selection, const std::optional<std::string>& backup_set_name);

}  // namespace ormavel::daemon::restore
