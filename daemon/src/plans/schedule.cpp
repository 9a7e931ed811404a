/*
 * Decides when plans are due and drives the two automatic starters. is_backup_due picks a rule by
 * schedule type. Interval rules measure from the plan's last scheduled start or its last backup;
 * the daily rule uses today's local slot, turned into an instant by resolve_local_time.
 * scheduler_pass and run_queue_pass each read the plans afresh and hand one plan to
 * start_backup_run, which stamps the start time that the due rules later measure from. Both passes
 * stop once a run starts, because the operation slot holds one run.
 */
#include "plans/schedule.h"

#include <fmt/format.h>

#include "backup/retention.h"
#include "ormavel/core/api/client.h"
#include "ormavel/core/log_seam.h"
#include "plans/records.h"

namespace ormavel::daemon::plans {

namespace {

using namespace std::chrono_literals;
using state::AppState;
using state::BackupSetData;
using WallTime = core::Clock::WallTime;

std::optional<WallTime> reference_time(const BackupSetData& plan) {
  // The last scheduled start wins over the last backup. A stamp that does not parse falls through
  // to the next one, and if neither parses the plan has no reference.
  for (const auto* text : {&plan.last_scheduled_run_at, &plan.last_backup}) {
    if (!*text) continue;
    if (auto parsed = backup::parse_rfc3339(**text)) return *parsed;
  }
  return std::nullopt;
}

bool interval_due(const BackupSetData& plan, WallTime now, std::uint32_t default_seconds) {
  // Example: 15 interval minutes give 900 s, so a plan stamped 10:00 is due from 10:15:00 on.
  // Without minutes the caller's default applies. A plan with no reference is due at once.
  const auto interval = plan.schedule_interval_minutes ? std::chrono::seconds(std::int64_t{*plan.schedule_interval_minutes} * 60)
                                                       : std::chrono::seconds(default_seconds);
  const auto reference = reference_time(plan);
  return !reference || now - *reference >= interval;
}

bool daily_due(const BackupSetData& plan, WallTime now, const platform::TimeZone* zone) {
  if (!plan.schedule_time) return false;
  const auto time = parse_hh_mm(*plan.schedule_time);
  if (!time) return false;
  // Works in whole seconds of zone local time; without a zone, UTC counts as local.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const std::chrono::local_seconds local_now =
      zone ? zone->to_local(seconds) : std::chrono::local_seconds(seconds.time_since_epoch());
  // Today's local midnight plus the slot's hours and minutes: "02:30" read at local 09:10 gives
  // today at 02:30.
  const std::chrono::local_seconds slot_local = std::chrono::floor<std::chrono::days>(local_now) +
                                                std::chrono::hours(time->first) + std::chrono::minutes(time->second);
  const auto slot = resolve_local_time(zone, slot_local);
  if (!slot) return false;
  // A start stamped at or after the slot means today's slot has already run.
  if (const auto reference = reference_time(plan); reference && *reference >= *slot) return false;
  if (now < *slot) return false;
  // Past the slot, a plan is due only within 15 minutes, so slot 02:30 stays due through 02:45:00.
  // A plan that runs missed schedules stays due until it starts.
  return plan.run_missed_schedule || now <= *slot + 15min;
}

// Statuses in which neither loop starts a plan.
bool blocked_status(const std::string& status) {
  return status == "running" || status == "retiring" || status == "needs_recovery_key";
}

}  // namespace

std::optional<WallTime> resolve_local_time(const platform::TimeZone* zone, std::chrono::local_seconds local) {
  if (!zone) return WallTime(std::chrono::sys_seconds(local.time_since_epoch()));
  // Steps forward a minute at a time, 181 tries covering 0 to 180 minutes. A local time skipped by
  // a clock change therefore resolves to the first later minute that exists.
  for (int shift = 0; shift <= 180; ++shift) {
    if (const auto instant = zone->earliest_instant(local + std::chrono::minutes(shift))) return WallTime(*instant);
  }
  return std::nullopt;
}

bool is_backup_due(const BackupSetData& plan, WallTime now, const platform::TimeZone* zone) {
  const std::string& type = plan.schedule_type;
  // When the plan sets no minutes, continuous falls back to 300 s and interval or periodic to 3600
  // s. Any other type, the empty one included, is never due.
  if (type == "continuous") return interval_due(plan, now, 300);
  if (type == "interval" || type == "periodic") return interval_due(plan, now, 3600);
  if (type == "daily") return daily_due(plan, now, zone);
  return false;
}

bool probe_connection(const AppState& state) {
  auto client = core::api::new_api_client(state.config().server.api_url);
  // A client that cannot be built does not count as offline. Neither does any answer, whatever its
  // status, nor any error other than connect, resolve or timeout.
  if (!client) return true;
  core::http::Request request;
  request.url = client->base_url();
  request.timeout = 5s;
  const auto answer = client->http_client().send(request);
  if (answer) return true;
  using Kind = core::http::ErrorKind;
  return !(answer.error().kind == Kind::Connect || answer.error().kind == Kind::Resolve ||
           answer.error().kind == Kind::Timeout);
}

void scheduler_pass(const AppState& state, const platform::TimeZone* zone, const RunBody& run) {
  // Nothing starts while schedules are off or while an operation holds the slot.
  if (!state.current_settings().schedule_enabled) return;
  if (state.current_operation()) return;
  const WallTime now = state.clock().wall_now();
  const auto profile = state.active_profile_dir();
  // Works on a copy, so the state is not held while runs are tried.
  const std::vector<BackupSetData> plans = state.backup_sets_copy();
  std::optional<bool> online;
  for (const BackupSetData& plan : plans) {
    if (blocked_status(plan.status) || plan.paths.empty() || plan.paused) continue;
    if (!is_backup_due(plan, now, zone)) continue;
    // The service is probed at most once per pass, and only after a due plan is found.
    if (!online) online = probe_connection(state);
    if (!*online) {
      const auto newest = state.newest_activity_of_plan(plan.name);
      // Records the waiting activity once per wait: it is not recorded again while the plan's
      // newest activity is already that one.
      if (!newest || newest->activity_type != "backup_waiting_for_connection") {
        state.record_activity(state::ActivityType::BackupWaitingForConnection,
                              fmt::format("Backup for {} is waiting for an internet connection", plan.name),
                              {{"plan", plan.name}}, plan.name);
      }
      continue;
    }
    // A stale or refused start moves on to the next due plan.
    if (start_backup_run(state, plan, profile, run).kind == StartRunOutcome::Kind::Started) return;
  }
}

void run_queue_pass(const AppState& state, const RunBody& run) {
  while (!state.current_operation()) {
    const auto profile = state.active_profile_dir();
    // The queue is read for the profile active now. An id whose plan is gone, has no folders or is
    // blocked is dropped, and the next id is tried.
    const auto id = state.next_queued_run(profile);
    if (!id) return;
    const auto plan = state.find_backup_set([&](const BackupSetData& p) {
      return p.id == *id && !p.paths.empty() && !blocked_status(p.status);
    });
    if (!plan) {
      state.remove_queued_run(*id);
      continue;
    }
    const StartRunOutcome outcome = start_backup_run(state, *plan, profile, run);
    switch (outcome.kind) {
      case StartRunOutcome::Kind::Started: state.remove_queued_run(*id); return;
      case StartRunOutcome::Kind::Stale: state.remove_queued_run(*id); continue;
      case StartRunOutcome::Kind::Refused:
        // Busy leaves the queue as it is for the next pass; any other refusal clears the whole
        // queue.
        if (outcome.refusal == store::OperationGateError::Busy) return;
        core::log_line(core::LogLevel::Warn, kLogTarget,
                       fmt::format("Dropping the queued backups: {}", store::message(*outcome.refusal)));
        state.clear_run_queue();
        return;
    }
  }
}

}  // namespace ormavel::daemon::plans
