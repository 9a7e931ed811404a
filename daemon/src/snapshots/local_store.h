// The local snapshot metadata store: one "meta.json" per finished restore
// point in <profile>/snapshots/<plan id>/<restore point id>/, the listing of
// one plan's records and the search of a restore point across all plans of
// the active profile. A folder without a readable "meta.json" is no restore
// point. Plain blocking file work without locks; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "ormavel/core/io_error.h"
#include "state/app_state.h"
#include "store/snapshot_meta.h"

namespace ormavel::daemon::snapshots {

using store::SnapshotMetadata;

// True when `id` can name a folder of the store: one path component that
// holds no ":" either (a drive prefix on Windows).
bool is_store_id(std::string_view id);

// Replaces "meta.json" in `dir` (which must exist) through the atomic write.
std::expected<void, core::IoError> write_snapshot_metadata(const std::filesystem::path& dir,
                                                           const SnapshotMetadata& record);
// None when "meta.json" is missing, unreadable, not UTF-8 or not the record.
std::optional<SnapshotMetadata> read_snapshot_metadata(const std::filesystem::path& dir);

// The readable records of one plan, newest `created_at` first (stable). The
// plan's folder is created when missing; an id that `is_store_id` refuses
// gives the empty list and creates nothing.
std::expected<std::vector<SnapshotMetadata>, core::IoError> list_snapshot_metadata(const state::AppState& state,
                                                                                   std::string_view plan_id);

struct LocalSnapshot {
  SnapshotMetadata metadata;
  std::filesystem::path dir;
};

// The first plan folder (in listing order; links to folders skipped) whose
// sub-folder `snapshot_id` holds a readable record.
std::expected<std::optional<LocalSnapshot>, core::IoError> find_local_snapshot(const state::AppState& state,
                                                                               std::string_view snapshot_id);

}  // namespace ormavel::daemon::snapshots
