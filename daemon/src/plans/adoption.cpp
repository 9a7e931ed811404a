/*
 * Turns the cloud's backup-set listing into local plan records. adopt_remote_backup_sets walks the
 * listing and skips deleted sets and sets that a plan already references by remote id. It links a
 * set to an unlinked local plan with the same name and paths, and otherwise appends a new plan
 * built by backup_set_from_remote. That builder maps the cloud schedule, retention and last
 * snapshot onto local fields through the helpers above it, each with its own defaults.
 */
#include "plans/adoption.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "backup/backup_run.h"
#include "ormavel/core/log_seam.h"
#include "ormavel/core/random.h"

namespace ormavel::daemon::plans {
namespace {

using core::api::BackupSet;
using store::BackupSetData;

// The upper bound on a continuous plan's interval. 20160 minutes is two weeks, the same limit
// validate_backup_set puts on interval plans.
constexpr std::uint32_t kMaxContinuousMinutes = 20160;

// A missing schedule becomes hourly periodic. Daily and manual keep their type and time and get no
// interval. Every other type has its seconds floored to minutes. For continuous, 90 s and 30 s
// both give 1, and a huge value is capped at 20160. For periodic, 0 s gives 60 and 30 s is clamped
// up to 1. The time and the missed-run flag are copied before the type is examined, so every type
// receives them.
void apply_schedule(BackupSetData& plan, const std::optional<core::api::Schedule>& schedule) {
  if (!schedule) {
    plan.schedule_type = "periodic";
    plan.schedule_interval_minutes = 60;
    return;
  }
  plan.schedule_time = schedule->schedule_time;
  plan.run_missed_schedule = schedule->run_missed_schedule;
  const auto& type = schedule->schedule_type;
  if (type == "daily" || type == "manual") {
    plan.schedule_type = *type;
    return;
  }
  const std::uint64_t minutes = schedule->scan_interval_seconds / 60;
  if (schedule->mode == "continuous") {
    plan.schedule_type = "continuous";
    plan.schedule_interval_minutes =
        schedule->scan_interval_seconds < 60
            ? 1
            : static_cast<std::uint32_t>(std::min<std::uint64_t>(minutes, kMaxContinuousMinutes));
    return;
  }
  plan.schedule_type = "periodic";
  plan.schedule_interval_minutes = schedule->scan_interval_seconds == 0
                                       ? 60
                                       : static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
                                             minutes, 1, std::numeric_limits<std::uint32_t>::max()));
}

// keep_daily wins whenever it is set, and a missing or zero count falls back to 30 days. For
// example, keep_daily 0 with keep_last 7 picks keep_daily's 0, which then becomes 30, not 7.
std::uint32_t retention_days_of(const std::optional<core::api::RetentionPolicy>& retention) {
  if (!retention) return 30;
  const std::optional<std::uint32_t> chosen = retention->keep_daily ? retention->keep_daily : retention->keep_last;
  return chosen && *chosen > 0 ? *chosen : 30;
}

// Only a completed last snapshot supplies its end time, or else its start time. Otherwise the
// set's last_snapshot_at is used, and that may be empty.
std::optional<std::string> last_backup_of(const BackupSet& set) {
  if (set.last_snapshot && set.last_snapshot->status == "completed") {
    const auto& point = *set.last_snapshot;
    if (point.end_time) return point.end_time;
    if (point.start_time) return point.start_time;
  }
  return set.last_snapshot_at;
}

// A set that is paused, has no schedule, or has a non-continuous schedule without a type starts
// paused locally.
bool starts_paused(const BackupSet& set) {
  if (set.status == "paused" || !set.schedule) return true;
  return set.schedule->mode != "continuous" && !set.schedule->schedule_type;
}

}  // namespace

BackupSetData backup_set_from_remote(const BackupSet& set) {
  BackupSetData plan;
  // A fresh local id. The cloud id is kept in remote_backup_set_id, which later adoption passes
  // use to recognise the set as known.
  plan.id = core::uuid_v4();
  plan.remote_backup_set_id = set.id;
  plan.name = set.name;
  plan.paths = set.paths;
  plan.exclude_patterns = set.exclude_patterns;
  apply_schedule(plan, set.schedule);
  plan.retention_days = retention_days_of(set.retention);
  plan.last_backup = last_backup_of(set);
  plan.status = "idle";
  plan.paused = starts_paused(set);
  plan.org_policy_id = set.org_policy_id;
  plan.org_policy_version = set.org_policy_version;
  // Any org policy id marks the plan as mandated, and the plan routes then lock its name, paths
  // and exclusions.
  plan.is_org_mandated = set.org_policy_id.has_value();
  plan.org_policy_retention = set.retention;
  return plan;
}

std::size_t adopt_remote_backup_sets(std::vector<BackupSetData>& plans, std::vector<BackupSet> listed,
                                     const std::optional<std::string>& expected_key_id) {
  std::size_t adopted = 0;
  for (BackupSet& set : listed) {
    if (set.status == "deleted") continue;
    const bool known = std::any_of(plans.begin(), plans.end(),
                                   [&](const BackupSetData& p) { return p.remote_backup_set_id == set.id; });
    if (known) continue;
    // Only a plan not yet linked can match, and its paths must equal the cloud paths in the same
    // order. A linked plan only gains the pause flag (it is set, never cleared) and the cloud
    // retention; its local schedule and name stay as they were.
    const auto match = std::find_if(plans.begin(), plans.end(), [&](const BackupSetData& p) {
      return !p.remote_backup_set_id && p.name == set.name && p.paths == set.paths;
    });
    if (match != plans.end()) {
      match->remote_backup_set_id = set.id;
      if (set.status == "paused") match->paused = true;
      match->org_policy_retention = set.retention;
      ++adopted;
      continue;
    }
    // The warning needs both key ids. The set is adopted whatever its key.
    if (expected_key_id && set.client_master_key_id && *set.client_master_key_id != *expected_key_id) {
      core::log_line(core::LogLevel::Warn, backup::kLogTarget,
                     fmt::format("Adopting remote backup set {} encrypted with a different client master key; "
                                 "its existing snapshots cannot be restored here",
                                 set.id));
    }
    plans.push_back(backup_set_from_remote(set));
    ++adopted;
  }
  return adopted;
}

}  // namespace ormavel::daemon::plans
