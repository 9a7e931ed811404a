/*
 * Handlers for the plan routes: list, create, update, delete, run one, run all, and the pause and
 * resume sync. Every handler that changes plans takes the state's transition lock and requires a
 * verified subscriber with an active profile. It then changes the stored list, persists it and
 * records an activity while still holding the lock. A failed persist answers 500 after the
 * in-memory change has been made. Org-mandated plans keep their name, paths and exclusions and
 * cannot be deleted or paused. The run routes go through start_backup_run and the state's run
 * queue.
 */
#include "plans/routes.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "api/error_response.h"
#include "api/router.h"
#include "backup/backup_run.h"
#include "ormavel/core/api/endpoints.h"
#include "ormavel/core/journal/journal.h"
#include "ormavel/core/log_seam.h"
#include "ormavel/core/random.h"
#include "plans/records.h"
#include "restore/authorized_client.h"
#include "snapshots/local_store.h"
#include "store/layout.h"
#include "ormavel/core/utf8_path.h"

namespace ormavel::daemon::plans {

namespace http = core::http;
namespace json = core::json;
using state::ActivityType;
using state::AppState;
using state::BackupSetData;

namespace {

void warn(std::string message) { core::log_line(core::LogLevel::Warn, kLogTarget, message); }

json::Value text(std::string value) { return json::Value(std::move(value)); }

// The 401 of the create, update and sync routes carries a JSON error, while delete answers an
// empty 401.
http::ServerResponse not_verified() { return plan_error(401, {{"error", text("subscriber_not_verified")}}); }

http::ServerResponse view_response(unsigned status, BackupSetData plan) {
  return api::json_response(status, make_view(std::move(plan)));
}

// The configured seconds are floored to minutes: 90 s gives 1 and 30 s gives 0.
std::uint32_t continuous_minutes(const AppState& state) {
  return static_cast<std::uint32_t>(state.config().backup.scan_interval_seconds / 60);
}

// Callers make this check while holding the transition lock, so verification and profile are read
// together with the change they guard.
bool can_change_plans(const AppState& state) { return state.subscriber_verified() && state.active_profile_dir(); }

// A plan with no folders, or one already running, retiring or waiting for its recovery key, is
// left out of run-all and dropped from the queue.
bool runnable(const BackupSetData& plan) {
  return !plan.paths.empty() && plan.status != "needs_recovery_key" && plan.status != "retiring" &&
         plan.status != "running";
}

// The plan's run journal and its lock, which no run will ever take again.
void discard_run_journal(const AppState& state, const BackupSetData& plan) {
  // Only a plan linked to the cloud has a journal, and the journal is named by the remote id.
  // Without a pending-backups folder there is nothing to remove, and a failed removal only logs a
  // warning.
  if (!plan.remote_backup_set_id) return;
  auto dir = backup::pending_backups_dir(state);
  if (!dir) return;
  if (auto discarded = core::journal::discard_journal(*dir, *plan.remote_backup_set_id); !discarded) {
    warn(fmt::format("Could not remove the run journal of {}: {}", plan.name, discarded.error().message()));
  }
}

}  // namespace

// Answers 200 with every stored plan as a view, in stored order. It makes no verification check,
// so it also answers when signed out.
http::ServerResponse list_backup_sets_handler(const AppState& state) {
  std::vector<BackupSetView> views;
  for (auto& plan : state.backup_sets_copy()) views.push_back(make_view(std::move(plan)));
  return api::json_response(200, views);
}

http::ServerResponse create_backup_set_handler(const AppState& state, api::CreateBackupSetData body) {
  // Validation runs before the lock, so the file-system checks are not made under it. Because
  // verification is checked only afterwards, an unverified caller with a bad body gets 400 rather
  // than 401.
  auto valid = validate_backup_set(std::move(body), continuous_minutes(state));
  if (!valid) return std::move(valid.error());
  BackupSetData plan;
  plan.id = core::uuid_v4();
  plan.name = std::move(valid->name);
  plan.paths = std::move(valid->paths);
  plan.exclude_patterns = std::move(valid->exclude_patterns);
  plan.schedule_type = std::move(valid->schedule_type);
  plan.schedule_interval_minutes = valid->schedule_interval_minutes;
  plan.schedule_time = std::move(valid->schedule_time);
  plan.run_missed_schedule = valid->run_missed_schedule;
  plan.retention_days = valid->retention_days;
  plan.status = "idle";

  auto transition = state.lock_transitions();
  if (!can_change_plans(state)) return not_verified();
  state.append_backup_set(plan);
  // If saving fails, the plan stays appended in memory and the route answers 500 with the save
  // error's text.
  if (auto saved = state.persist_backup_sets(); !saved) return plan_error(500, {{"error", text(saved.error())}});
  state.record_activity_while_locked(ActivityType::BackupSetCreated, "Backup set created: " + plan.name,
                                     {{"plan", plan.name}}, plan.name);
  return view_response(201, std::move(plan));
}

http::ServerResponse update_backup_set_handler(const AppState& state, std::string_view id,
                                               api::UpdateBackupSetData body) {
  auto transition = state.lock_transitions();
  if (!can_change_plans(state)) return not_verified();
  // Any running operation refuses the edit with 409 and the busy code, before the body is looked
  // at.
  if (state.current_operation()) {
    return plan_error(409, {{"code", api::error_code_to_value(api::ErrorCode::OperationBusy)},
                            {"error", text("operation_in_progress")}});
  }
  const std::string key(id);
  // The plan is looked up first to decide how to validate. A missing plan is treated as not
  // mandated here and answers 404 after the change attempt.
  const auto mandated = state.find_backup_set([&](const BackupSetData& p) { return p.id == key; });
  const bool is_mandated = mandated && mandated->is_org_mandated;
  const std::vector<std::string> requested_paths = body.paths;
  std::expected<ValidatedBackupSet, http::ServerResponse> valid;
  // For a mandated plan, the name, paths and exclusions must equal the stored ones exactly, or the
  // route answers 423. Validation then receives the current working folder as its only path, which
  // is absolute and exists, so only the schedule and retention rules decide. The requested paths
  // are restored afterwards.
  if (is_mandated) {
    if (body.name != mandated->name || body.paths != mandated->paths ||
        body.exclude_patterns != mandated->exclude_patterns) {
      return plan_error(423, {{"error", text("org_mandated")}});
    }
    // The policy's paths need not exist here; only schedule and retention change.
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) return plan_error(500, {{"error", text(core::IoError::from_os(ec.value()).message())}});
    api::BackupSetFields fields = std::move(body);
    fields.paths = {core::utf8_of(cwd)};
    valid = validate_backup_set(std::move(fields), continuous_minutes(state));
  } else {
    valid = validate_backup_set(std::move(body), continuous_minutes(state));
  }
  if (!valid) return std::move(valid.error());
  if (is_mandated) {
    valid->paths = requested_paths;
    // A mandated continuous plan that stays continuous keeps its stored interval instead of taking
    // the configured one.
    if (mandated->schedule_type == "continuous" && valid->schedule_type == "continuous") {
      valid->schedule_interval_minutes = mandated->schedule_interval_minutes;
    }
  }

  bool refused_mandated = false;
  BackupSetData changed;
  // The mandated check is made again on the record being changed. On refusal the lambda returns
  // before touching anything, but change_backup_set still reports the plan as found.
  const bool found = state.change_backup_set(key, [&](BackupSetData& stored) {
    if (stored.is_org_mandated && (stored.name != valid->name || stored.paths != valid->paths ||
                                   stored.exclude_patterns != valid->exclude_patterns)) {
      refused_mandated = true;
      return;
    }
    if (!stored.is_org_mandated) {
      stored.name = valid->name;
      stored.paths = valid->paths;
      stored.exclude_patterns = valid->exclude_patterns;
    }
    stored.schedule_type = valid->schedule_type;
    stored.schedule_interval_minutes = valid->schedule_interval_minutes;
    stored.schedule_time = valid->schedule_time;
    stored.run_missed_schedule = valid->run_missed_schedule;
    // Any change of retention days detaches the plan from the org policy's retention: the policy
    // copy is cleared and the override flag is set. Sending the same value leaves both as they
    // were.
    if (valid->retention_days != stored.retention_days) {
      stored.org_policy_retention.reset();
      stored.org_policy_retention_overridden = true;
    }
    stored.retention_days = valid->retention_days;
    changed = stored;
  });
  if (!found) return plan_error(404, {{"error", text("Backup set not found")}});
  if (refused_mandated) {
    return plan_error(423, {{"error", text("org_mandated")},
                            {"message", text("Tento backup set je nastavený administrátorom organizácie. Zmeniť sa "
                                             "dajú len rozvrh a retencia.")}});
  }
  // A failed save answers 500 although the in-memory record has already been changed.
  if (auto saved = state.persist_backup_sets(); !saved) return plan_error(500, {{"error", text(saved.error())}});
  state.record_activity_while_locked(ActivityType::BackupSetUpdated, "Backup set updated: " + changed.name,
                                     {{"plan", changed.name}}, changed.name);
  return view_response(200, std::move(changed));
}

http::ServerResponse delete_backup_set_handler(const AppState& state, std::string_view id, std::string_view query) {
  // The query is parsed before the lock is taken, and a bad query answers with the extractor's
  // rejection.
  const auto parsed = parse_delete_query(query);
  if (!parsed) return api::query_rejection(parsed.error());
  const bool remote = parsed->remote;

  auto transition = state.lock_transitions();
  if (!can_change_plans(state)) return http::ServerResponse::empty(401);
  if (state.current_operation()) return api::error_response(409, api::ErrorCode::OperationBusy);
  const std::string key(id);
  const auto plan = state.find_backup_set([&](const BackupSetData& p) { return p.id == key; });
  if (!plan) return http::ServerResponse::empty(404);
  // Unlike update, these refusals answer with empty bodies.
  if (plan->is_org_mandated) return http::ServerResponse::empty(423);

  // The cloud set is deleted only when remote is requested (it defaults to true) and the plan is
  // linked. A cloud NotFound counts as already deleted, and the local removal goes on. Any other
  // failure returns early and leaves the local plan in place.
  if (remote && plan->remote_backup_set_id) {
    auto client = restore::authenticated_restore_client(state);
    if (!client) {
      warn(fmt::format("Failed to construct client for backup-set deletion: {}", client.error()));
      return http::ServerResponse::empty(502);
    }
    auto deleted = core::api::delete_backup_set(*client, *plan->remote_backup_set_id);
    if (!deleted && deleted.error().kind() != core::api::ApiError::Kind::NotFound) {
      warn(fmt::format("Failed to delete remote backup set {}: {}", *plan->remote_backup_set_id,
                       deleted.error().message()));
      switch (deleted.error().kind()) {
        case core::api::ApiError::Kind::SubscriptionRequired:
          return api::error_response(402, api::ErrorCode::SubscriptionRequired);
        case core::api::ApiError::Kind::ProtectedSnapshots:
          return api::error_response(409, api::ErrorCode::SnapshotsProtected);
        default: return http::ServerResponse::empty(502);
      }
    }
  }

  // Removal and saving happen only after the cloud call has succeeded. A failed save answers 500
  // even though the plan is already gone from memory.
  state.remove_backup_sets(key);
  if (auto saved = state.persist_backup_sets(); !saved) return http::ServerResponse::empty(500);
  // The snapshot folder is removed only for ids that snapshots::is_store_id accepts. A removal
  // error is only logged, and the route still answers 204.
  if (snapshots::is_store_id(key)) {
    if (auto dir = store::snapshot_dir(state.config(), state.fields().cells, key)) {
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
      if (ec) {
        warn(fmt::format("Could not remove snapshot directory {}: {}", dir->string(),
                         core::IoError::from_os(ec.value()).message()));
      }
    }
  }
  // Uses the copy looked up before removal, since the stored plan is gone by now.
  discard_run_journal(state, *plan);
  // The activity follows the requested mode, so with remote=true the plan is recorded as deleted
  // even when it had no cloud set.
  if (remote) {
    state.record_activity_while_locked(ActivityType::BackupSetDeleted, "Backup set deleted: " + plan->name,
                                       {{"plan", plan->name}}, plan->name);
  } else {
    state.record_activity_while_locked(
        ActivityType::BackupSetRemovedLocally,
        "Backup set removed from this device (snapshots kept on server): " + plan->name, {{"plan", plan->name}},
        plan->name);
  }
  return http::ServerResponse::empty(204);
}

// Unlike the change routes, this takes no transition lock and makes no verification check of its
// own; other refusals come from start_backup_run. A plan without folders, or one that is retiring,
// answers 400 before any attempt.
http::ServerResponse run_backup_set_handler(const AppState& state, std::string_view id, const RunBody& run) {
  const auto profile = state.active_profile_dir();
  const std::string key(id);
  const auto plan = state.find_backup_set([&](const BackupSetData& p) { return p.id == key; });
  if (!plan) return http::ServerResponse::empty(404);
  if (plan->paths.empty() || plan->status == "retiring") return http::ServerResponse::empty(400);
  const StartRunOutcome outcome = start_backup_run(state, *plan, profile, run);
  if (outcome.kind == StartRunOutcome::Kind::Started) {
    return api::json_response(202, RunBackupResponse{true, "Backup started"});
  }
  // A busy operation gate answers 409 with the busy code; any other refusal answers an empty 409.
  if (outcome.is(store::OperationGateError::Busy)) return api::error_response(409, api::ErrorCode::OperationBusy);
  return http::ServerResponse::empty(409);
}

// Every runnable plan is queued under the profile that is active now, and queued plans are then
// tried until one starts or an operation is running. For example, with A and B queued and A stale,
// A is dropped, B starts and is dropped, and the rest stay queued. The 202 reports how many were
// queued, not how many started.
http::ServerResponse run_all_backup_sets_handler(const AppState& state, const RunBody& run) {
  const auto owner = state.active_profile_dir();
  std::vector<std::string> ids;
  for (const auto& plan : state.backup_sets_copy()) {
    if (runnable(plan)) ids.push_back(plan.id);
  }
  if (ids.empty()) return http::ServerResponse::empty(400);
  const RunAllResponse answer{ids.size()};
  state.replace_run_queue(owner, std::move(ids));
  // Each pass reads the active profile again and looks the plan up again by both id and
  // runnability. A plan deleted or started in the meantime is dropped from the queue instead of
  // being run.
  while (!state.current_operation()) {
    const auto profile = state.active_profile_dir();
    const auto id = state.next_queued_run(profile);
    if (!id) break;
    const auto plan = state.find_backup_set([&](const BackupSetData& p) { return p.id == *id && runnable(p); });
    if (!plan) {
      state.remove_queued_run(*id);
      continue;
    }
    const StartRunOutcome outcome = start_backup_run(state, *plan, profile, run);
    if (outcome.kind == StartRunOutcome::Kind::Started) {
      state.remove_queued_run(*id);
      break;
    }
    if (outcome.kind == StartRunOutcome::Kind::Stale) {
      state.remove_queued_run(*id);
      continue;
    }
    // A busy gate leaves the queue as it is. Any other refusal clears the whole queue and answers
    // 409.
    if (outcome.is(store::OperationGateError::Busy)) break;
    state.clear_run_queue();
    return http::ServerResponse::empty(409);
  }
  return api::json_response(202, answer);
}

// Returns a bare status code rather than a response. The paused flag is changed locally and saved
// before the cloud is told, and a failed cloud update only logs. Local and cloud state may then
// differ while the route still answers 204.
unsigned sync_remote_backup_set(const AppState& state, std::string_view id, bool paused) {
  auto transition = state.lock_transitions();
  if (!can_change_plans(state)) return 401;
  const std::string key(id);
  bool mandated = false;
  std::string name;
  std::optional<std::string> remote_id;
  const bool found = state.change_backup_set(key, [&](BackupSetData& stored) {
    if (stored.is_org_mandated) {
      mandated = true;
      return;
    }
    stored.paused = paused;
    name = stored.name;
    remote_id = stored.remote_backup_set_id;
  });
  if (!found) return 404;
  if (mandated) return 423;
  if (auto saved = state.persist_backup_sets(); !saved) return 500;
  // Only a plan linked to the cloud has its new status sent, as "paused" or "active".
  if (remote_id) {
    const auto failed = [&](const std::string& why) {
      warn(fmt::format("Failed to sync paused={} for remote backup set {}: {}", paused, *remote_id, why));
    };
    if (auto client = restore::authenticated_restore_client(state); !client) {
      failed(client.error());
    } else {
      core::api::UpdateRemoteBackupSet body;
      body.status = paused ? "paused" : "active";
      if (auto sent = core::api::update_backup_set(*client, *remote_id, body); !sent) failed(sent.error().message());
    }
  }
  if (paused) {
    state.record_activity_while_locked(ActivityType::BackupSetPaused,
                                       fmt::format("Automatic backups paused for {}", name), {{"plan", name}}, name);
  } else {
    state.record_activity_while_locked(ActivityType::BackupSetResumed,
                                       fmt::format("Automatic backups resumed for {}", name), {{"plan", name}}, name);
  }
  // Status listeners are told after the activity is recorded, while the transition lock is still
  // held.
  state.notify(state::StateChange::Status);
  return 204;
}

}  // namespace ormavel::daemon::plans
