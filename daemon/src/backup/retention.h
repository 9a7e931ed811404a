// Local snapshot retention: after a run that produced an outcome, the plan's
// old restore-point records (one folder with its meta.json each, under the
// plan's snapshot folder) are removed by the plan's retention days, or by the
// organisation's keep-last / daily / monthly counts when those apply. Local
// only; the service keeps its own retention.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ormavel/core/api/retention_policy.h"
#include "state/app_state.h"
#include "store/snapshot_meta.h"

namespace ormavel::daemon::backup {

// An RFC 3339 date and time with offset ("T", "t" or a blank between them),
// as UTC; none also for a time the system clock cannot hold (past 2262).
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

// The same text as whole seconds since 1970 and the fraction, any year 0000-9999.
struct Rfc3339Time {
  std::chrono::sys_seconds seconds;
  std::chrono::nanoseconds fraction;
};
std::optional<Rfc3339Time> parse_rfc3339_seconds(std::string_view text);

// The ids to prune under the organisation's counts; records without a
// readable time are always kept, and nothing goes when all counts are absent.
std::set<std::string> select_retained_snapshots(const std::vector<store::SnapshotMetadata>& records,
                                                const core::api::RetentionPolicy& retention);

// Prunes the plan's records as of `now`; failures are warnings only.
void prune_local_snapshots(const state::AppState& state, const state::BackupSetData& plan,
                           std::chrono::system_clock::time_point now);

}  // namespace ormavel::daemon::backup
