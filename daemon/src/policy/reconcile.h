// The reconcile of the active profile's plans with the organisation policies
// the service lists for the signed-in subscriber: a policy that applies here
// gets a mandated plan, a changed one refreshes its plan, and the plan of a
// policy that vanished, went inactive or no longer applies is retired (its
// cloud set deleted, its local restore-point records removed). A plan whose
// cloud set could not be deleted stays as "retiring" and is retried later.
// Calls run one after another under the transition lock, and never while a
// backup or restore runs.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ormavel/core/api/org_policy.h"
#include "state/app_state.h"

namespace ormavel::daemon::policy {

inline constexpr std::string_view kReconcileLogTarget = "ormavel_daemon::policy::sync";
// This computer's platform, as policies name it.
inline constexpr core::api::PolicyPlatform kThisPlatform = core::api::PolicyPlatform::Windows;

std::vector<const core::api::OrgPolicy*> active_policies(const std::vector<core::api::OrgPolicy>& policies);
std::vector<const core::api::PolicyRule*> rules_for_platform(const core::api::OrgPolicy& policy,
                                                             core::api::PolicyPlatform platform);
// The mandatory rules for this platform, paths trimmed, blank paths dropped.
std::vector<store::OrgPolicyPathData> applicable_rules(const core::api::OrgPolicy& policy);

// The plan "orgpol-{id}" of a policy. REQUIRES store::is_path_component of that id.
store::BackupSetData backup_set_from_policy(const core::api::OrgPolicy& policy,
                                            const std::vector<store::OrgPolicyPathData>& rules);
// Takes the policy's name, paths, exclusions, version and (unless the user
// overrode it) retention; keeps the plan's schedule and other fields.
void apply_policy_to_backup_set(store::BackupSetData& plan, const core::api::OrgPolicy& policy,
                                const std::vector<store::OrgPolicyPathData>& rules);
// Marks the pending plans "retiring" and drops the removed ones; whether the list changed.
bool retire_policy_sets(std::vector<store::BackupSetData>& plans, const std::vector<std::string>& removed,
                        const std::vector<std::string>& pending);

// Takes the transition lock after fetching the policies; must not be called
// while holding it. The error is the text the poll loop logs.
std::expected<void, std::string> reconcile_policies(const state::AppState& state);

}  // namespace ormavel::daemon::policy
