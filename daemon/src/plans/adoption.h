// Adoption of the plans the cloud already holds for this device: each cloud
// set that no local plan references is linked to a local plan of the same
// name and folders, or becomes a new local plan. Pure apart from one warning
// log line; the caller holds the plan list's lock and saves it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "ormavel/core/api/backup_set.h"
#include "store/backup_sets.h"

namespace ormavel::daemon::plans {

// The local plan a cloud set becomes when no local plan matches it.
store::BackupSetData backup_set_from_remote(const core::api::BackupSet& set);

// Links or appends the sets of `listed` in order, skipping deleted sets and
// sets a plan already references; returns how many were linked or appended.
// `expected_key_id` only decides whether a warning is logged.
std::size_t adopt_remote_backup_sets(std::vector<store::BackupSetData>& plans,
                                     std::vector<core::api::BackupSet> listed,
                                     const std::optional<std::string>& expected_key_id);

}  // namespace ormavel::daemon::plans
