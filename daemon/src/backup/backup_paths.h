// The folders a run of a plan scans and the labelled roots its local
// restore-point record keeps, from the plan's path texts after environment
// and wildcard expansion. Blocking: lists folders and reads metadata; changes
// nothing. Every message starts with the path as the plan or policy wrote it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "store/backup_sets.h"
#include "store/snapshot_meta.h"

namespace ormavel::daemon::backup {

// At least one path, or "{path}: {error}" / "{path}: the wildcard matches no file or folder".
std::expected<std::vector<std::filesystem::path>, std::string> expand_required_path(std::string_view text);

// The paths of every entry in order; an entry with `backup_if_exists` may match nothing,
// and its paths that do not exist here are left out.
std::expected<std::vector<std::filesystem::path>, std::string> expand_policy_roots(
    const std::vector<store::OrgPolicyPathData>& entries);

// A mandated plan expands its policy paths (or, without any, its own paths as
// optional ones) and may end with none; any other plan needs every path.
std::expected<std::vector<std::filesystem::path>, std::string> resolve_backup_paths(const store::BackupSetData& plan);

// One root per existing expanded path of the plan's own paths, labelled as
// the scan labels its roots; missing paths are left out.
std::expected<std::vector<store::SnapshotRoot>, std::string> build_snapshot_roots(const store::BackupSetData& plan);

}  // namespace ormavel::daemon::backup
