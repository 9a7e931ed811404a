/*
 * Turns the organisation's active policies into mandated plans. reconcile_policies fetches the
 * policies outside the transition lock. Under the lock it updates or creates one "orgpol-" plan
 * for each policy that has mandatory rules for this platform. It then gathers the plans whose
 * policy is gone and deletes their cloud set and local snapshot folder; each is removed, or marked
 * "retiring" while its cloud deletion fails. All changes are saved and announced once. The
 * remaining helpers trim rule paths and derive plan fields from a policy.
 */
#include "policy/reconcile.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "ormavel/core/api/endpoints.h"
#include "ormavel/core/log_seam.h"
#include "restore/authorized_client.h"
#include "store/layout.h"

namespace ormavel::daemon::policy {
namespace {

namespace fs = std::filesystem;
using core::api::OrgPolicy;
using core::api::PolicyPlatform;
using store::BackupSetData;
using store::OrgPolicyPathData;

void log(core::LogLevel level, std::string_view message) { core::log_line(level, kReconcileLogTarget, message); }

// The length of the Unicode white-space character that `text` starts with, or 0.
std::size_t leading_space(std::string_view text) {
  // Empty text has no leading space.
  if (text.empty()) return 0;
  const auto c = static_cast<unsigned char>(text[0]);
  // The ASCII space and the bytes tab through carriage return, 9 to 13, are one byte each.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  static constexpr std::string_view kWide[] = {
      "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
      "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
      "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
      "\xe3\x80\x80"};
  // Each entry of the table is two or three bytes long; the length of the match is returned.
  for (std::string_view wide : kWide) {
    if (text.starts_with(wide)) return wide.size();
  }
  return 0;
}

std::size_t trailing_space(std::string_view text) {
  // Tries the last 1, 2 and 3 bytes. A tail counts only if one table entry spans exactly that
  // tail, so a trailing space gives 1.
  for (std::size_t size = 1; size <= 3 && size <= text.size(); ++size) {
    if (leading_space(text.substr(text.size() - size)) == size) return size;
  }
  return 0;
}

std::string trim(std::string_view text) {
  while (std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return std::string(text);
}

std::uint32_t interval_minutes(std::uint64_t seconds) {
  // Zero seconds gives 60 minutes. Otherwise the whole minutes are clamped to at least 1: 30 s
  // gives 1, 90 s gives 1, 3600 s gives 60.
  if (seconds == 0) return 60;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(seconds / 60, 1, UINT32_MAX));
}

std::optional<core::api::RetentionPolicy> retention_of(const OrgPolicy& policy) {
  if (!policy.default_retention) return std::nullopt;
  const auto& r = *policy.default_retention;
  return core::api::RetentionPolicy{r.keep_last, r.keep_daily, r.keep_monthly};
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// True when the service no longer holds the plan's cloud set.
bool remove_remote_set(const core::api::ApiClient& client, const std::string& remote_id) {
  auto deleted = core::api::delete_backup_set(client, remote_id);
  // A set the service no longer knows counts as deleted.
  if (deleted || deleted.error().kind() == core::api::ApiError::Kind::NotFound) return true;
  log(core::LogLevel::Warn, fmt::format("Failed to remove remote backup set {} for retired policy: {}", remote_id,
                                        deleted.error().message()));
  return false;
}

void remove_local_records(const state::AppState& state, const std::string& plan_id) {
  auto snapshots = store::subscriber_snapshots_dir(state.config(), state.fields().cells);
  // Nothing is removed when there is no snapshots folder, or when the id is not a single path
  // component, so the removal stays inside that folder.
  if (!snapshots || !store::is_path_component(plan_id)) return;
  const fs::path dir = *snapshots / plan_id;
  std::error_code ec;
  // symlink_status looks at the entry itself, not at what a link points to. A missing entry leaves
  // nothing to do.
  if (!fs::exists(fs::symlink_status(dir, ec))) return;
  fs::remove_all(dir, ec);
  // A failed removal is only logged; the plan is still dropped.
  if (ec) {
    log(core::LogLevel::Warn,
        fmt::format("Failed to remove retired policy snapshots: {}", core::IoError::from_os(ec.value()).message()));
  }
}

}  // namespace

std::vector<const OrgPolicy*> active_policies(const std::vector<OrgPolicy>& policies) {
  std::vector<const OrgPolicy*> out;
  for (const auto& policy : policies) {
    // The pointers point into `policies`, so they are valid only while that vector lives.
    if (policy.is_active) out.push_back(&policy);
  }
  return out;
}

std::vector<const core::api::PolicyRule*> rules_for_platform(const OrgPolicy& policy, PolicyPlatform platform) {
  std::vector<const core::api::PolicyRule*> out;
  for (const auto& rule : policy.rules) {
    // A rule for any platform applies here as well.
    if (rule.platform == platform || rule.platform == PolicyPlatform::Any) out.push_back(&rule);
  }
  return out;
}

std::vector<OrgPolicyPathData> applicable_rules(const OrgPolicy& policy) {
  std::vector<OrgPolicyPathData> out;
  for (const auto* rule : rules_for_platform(policy, kThisPlatform)) {
    // Only mandatory rules count, and a path that is blank after trimming is skipped.
    if (!rule->mandatory) continue;
    std::string path = trim(rule->path);
    if (!path.empty()) out.push_back({std::move(path), rule->backup_if_exists});
  }
  return out;
}

void apply_policy_to_backup_set(BackupSetData& plan, const OrgPolicy& policy,
                                const std::vector<OrgPolicyPathData>& rules) {
  // Overwrites the name, folders, exclusions and version, which the mandate fixes. The id and
  // schedule are kept, and so is a retention the user has overridden.
  plan.name = "[Org] " + policy.name;
  plan.paths.clear();
  for (const auto& rule : rules) plan.paths.push_back(rule.path);
  plan.org_policy_paths = rules;
  plan.exclude_patterns = policy.exclude_patterns;
  plan.org_policy_version = policy.version;
  if (!plan.org_policy_retention_overridden) plan.org_policy_retention = retention_of(policy);
  plan.is_org_mandated = true;
  // Setting the status to active also lifts "retiring" when the policy comes back.
  plan.status = "active";
}

BackupSetData backup_set_from_policy(const OrgPolicy& policy, const std::vector<OrgPolicyPathData>& rules) {
  BackupSetData plan;
  plan.id = "orgpol-" + policy.id;
  // An empty mode falls back to "periodic". New plans run missed schedules and keep 30 retention
  // days.
  plan.schedule_type = policy.default_schedule.mode.empty() ? "periodic" : policy.default_schedule.mode;
  plan.schedule_interval_minutes = interval_minutes(policy.default_schedule.scan_interval_seconds);
  plan.run_missed_schedule = true;
  plan.retention_days = 30;
  plan.org_policy_id = policy.id;
  plan.org_policy_retention_overridden = false;
  apply_policy_to_backup_set(plan, policy, rules);
  return plan;
}

bool retire_policy_sets(std::vector<BackupSetData>& plans, const std::vector<std::string>& removed,
                        const std::vector<std::string>& pending) {
  bool changed = false;
  for (auto& plan : plans) {
    // Marks only plans whose cloud deletion is pending, and counts a change only when the status
    // actually changes.
    if (contains(pending, plan.id) && plan.status != "retiring") {
      plan.status = "retiring";
      changed = true;
    }
  }
  const std::size_t before = plans.size();
  std::erase_if(plans, [&](const BackupSetData& plan) { return contains(removed, plan.id); });
  return changed || plans.size() != before;
}

std::expected<void, std::string> reconcile_policies(const state::AppState& state) {
  // Reconciling needs a verified subscriber and an active profile. Each missing precondition is
  // reported as a failure.
  if (!state.subscriber_verified()) return std::unexpected(std::string("Subscriber context has not been verified"));
  const auto profile = state.active_profile_dir();
  if (!profile) return std::unexpected(std::string("No authenticated subscriber profile"));
  // The list is fetched before the lock is taken. The lock taken below then stays held to the
  // return, through the cloud deletions and the save.
  auto client = restore::authenticated_restore_client(state);
  if (!client) return std::unexpected(std::move(client.error()));
  auto listed = core::api::get_org_policies(*client);
  if (!listed) return std::unexpected(listed.error().message());
  const auto policies = active_policies(listed->data);

  auto transition = state.lock_transitions();
  // The profile is checked again under the lock, since the fetched policies belong to the profile
  // read earlier.
  if (state.active_profile_dir() != profile) {
    return std::unexpected(std::string("Subscriber changed while organization policies were loading"));
  }
  // Deferral is reported as a failure, so the callers log it and the next event or sync tick tries
  // again.
  if (state.current_operation()) {
    log(core::LogLevel::Debug, "Deferring organization policy reconciliation during active operation");
    return std::unexpected(std::string("Organization policy reconciliation deferred during active operation"));
  }

  bool changed = false;
  std::vector<BackupSetData> retired;
  state.edit_backup_sets([&](std::vector<BackupSetData>& plans) {
    std::vector<std::string> seen;
    for (const OrgPolicy* policy : policies) {
      const auto rules = applicable_rules(*policy);
      // A policy without applicable rules is not marked as seen, so its existing plan retires
      // below.
      if (rules.empty()) continue;
      seen.push_back(policy->id);
      const auto own = std::find_if(plans.begin(), plans.end(),
                                    [&](const BackupSetData& p) { return p.org_policy_id == policy->id; });
      if (own != plans.end()) {
        // Retention has arrived when the policy now has one, the plan has none and the user has
        // not overridden it.
        const bool retention_arrived = !own->org_policy_retention_overridden && policy->default_retention &&
                                       !own->org_policy_retention;
        // A plan is reapplied on a new version, a return from retiring, missing rule paths or
        // newly arrived retention. Otherwise it is left as it is.
        if (own->org_policy_version != policy->version || own->status == "retiring" ||
            own->org_policy_paths.empty() || retention_arrived) {
          apply_policy_to_backup_set(*own, *policy, rules);
          changed = true;
        }
        continue;
      }
      // The plan id names a folder of the profile; an id that is not one
      // path component would make the registry unreadable.
      if (!store::is_path_component("orgpol-" + policy->id)) {
        log(core::LogLevel::Warn,
            fmt::format("Skipping organization policy {}: its id cannot name a backup plan", policy->id));
        continue;
      }
      // New plans are appended after the existing ones.
      plans.push_back(backup_set_from_policy(*policy, rules));
      changed = true;
    }
    for (const auto& plan : plans) {
      // Plans are copied out here because they are used after this edit has ended.
      if (plan.org_policy_id && !contains(seen, *plan.org_policy_id)) retired.push_back(plan);
    }
  });

  std::vector<std::string> removed;
  std::vector<std::string> pending;
  for (const auto& plan : retired) {
    // A plan without a cloud set is removed at once. A failed deletion keeps the plan as pending.
    if (plan.remote_backup_set_id && !remove_remote_set(*client, *plan.remote_backup_set_id)) {
      pending.push_back(plan.id);
      continue;
    }
    removed.push_back(plan.id);
    // Local snapshots are removed only for plans that are removed.
    remove_local_records(state, plan.id);
  }
  if (!removed.empty() || !pending.empty()) {
    state.edit_backup_sets([&](std::vector<BackupSetData>& plans) {
      if (retire_policy_sets(plans, removed, pending)) changed = true;
    });
  }
  if (changed) {
    // The announcement follows only a successful save.
    if (auto saved = state.persist_backup_sets(); !saved) return std::unexpected(std::move(saved.error()));
    state.announce_policies_changed();
  }
  if (!pending.empty()) {
    // The retiring plans are still unseen next time, so the next reconcile tries their cloud
    // deletion again.
    return std::unexpected(std::string("One or more retired policy sets are pending remote deletion"));
  }
  return {};
}

}  // namespace ormavel::daemon::policy
