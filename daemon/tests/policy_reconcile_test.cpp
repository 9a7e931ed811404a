/*
 * Tests how organization policies become backup plans. applicable_rules filters and trims a
 * policy's path rules, backup_set_from_policy turns a policy and those rules into a plan with id
 * orgpol-<policy id>, and mandated_fields_differ decides which edits a mandated plan refuses.
 * reconcile_policies runs against the simulated service through the PolicyTest fixture. It creates
 * plans, refreshes them when a version or another trigger calls for it while keeping the user's
 * schedule and retention, and retires plans whose policy is gone by deleting their remote sets and
 * local snapshot records. Each refusal tested leaves the plan list empty.
 */
#include "policy/reconcile.h"

#include <fstream>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "policy/mandate.h"
#include "policy_test_support.h"
#include "store/layout.h"

namespace ormavel::daemon::policy {
namespace {

namespace fs = std::filesystem;
using cloudsim::ScriptedFault;
using core::api::OrgPolicy;
using core::api::PolicyPlatform;
using core::api::PolicyRule;
using store::BackupSetData;
using store::OrgPolicyPathData;

// A rule whose first flag is false is dropped, as are rules for Linux or macOS; the second flag is
// carried into the result. Paths lose surrounding whitespace, including the escaped multibyte
// characters, and a path made of nothing else is dropped.
TEST(ApplicableRules, PlatformMandatoryAndTrimming) {
  OrgPolicy p;
  p.rules = {
      {"  C:\\Data \t", true, true, PolicyPlatform::Windows},
      {"C:\\Any", true, false, PolicyPlatform::Any},
      {"/home", true, true, PolicyPlatform::Linux},
      {"/Users", true, true, PolicyPlatform::Macos},
      {"C:\\Optional", false, true, PolicyPlatform::Windows},
      {" \xe3\x80\x80 ", true, true, PolicyPlatform::Any},
      {"\xc2\xa0" "C:\\Wide\xc2\xa0", true, true, PolicyPlatform::Any},
  };
  EXPECT_EQ(applicable_rules(p), (std::vector<OrgPolicyPathData>{
                                     {"C:\\Data", true}, {"C:\\Any", false}, {"C:\\Wide", true}}));
  // With every rule excluded the result is an empty list.
  p.rules = {{"/home", true, true, PolicyPlatform::Linux}, {"C:\\x", false, true, PolicyPlatform::Any}};
  EXPECT_TRUE(applicable_rules(p).empty());
}

TEST(BackupSetFromPolicy, FieldsAndScheduleTable) {
  OrgPolicy p;
  p.id = "42";
  p.name = "Finance";
  p.version = 7;
  p.exclude_patterns = {"*.tmp"};
  // The policy's retention is copied into org_policy_retention, while retention_days stays 30.
  p.default_retention = core::api::PolicyRetentionConfig{std::nullopt, 14, std::nullopt};
  const std::vector<OrgPolicyPathData> rules = {{"C:\\Finance", false}, {"D:\\Shared", true}};
  BackupSetData expected;
  expected.id = "orgpol-42";
  expected.name = "[Org] Finance";
  expected.paths = {"C:\\Finance", "D:\\Shared"};
  expected.exclude_patterns = {"*.tmp"};
  expected.schedule_type = "periodic";
  expected.schedule_interval_minutes = 60;
  expected.run_missed_schedule = true;
  expected.retention_days = 30;
  expected.status = "active";
  expected.org_policy_id = "42";
  expected.org_policy_version = 7;
  expected.is_org_mandated = true;
  expected.org_policy_paths = rules;
  expected.org_policy_retention = core::api::RetentionPolicy{std::nullopt, 14, std::nullopt};
  EXPECT_EQ(backup_set_from_policy(p, rules), expected);

  // Each row holds mode, seconds, expected type and expected minutes. Seconds become whole minutes
  // rounded down, with a floor of 1: 59 s gives 1, 119 s gives 1, 120 s gives 2 and 86400 s gives
  // 1440. An empty mode with 0 s falls back to periodic every 60 minutes.
  const std::tuple<std::string, std::uint64_t, std::string, std::uint32_t> schedules[] = {
      {"", 0, "periodic", 60},          {"continuous", 59, "continuous", 1}, {"periodic", 119, "periodic", 1},
      {"periodic", 120, "periodic", 2}, {"daily", 86400, "daily", 1440},
  };
  for (const auto& [mode, seconds, type, minutes] : schedules) {
    p.default_schedule = {mode, seconds};
    const BackupSetData plan = backup_set_from_policy(p, rules);
    EXPECT_EQ(plan.schedule_type, type) << mode << seconds;
    EXPECT_EQ(plan.schedule_interval_minutes, minutes) << mode << seconds;
  }
}

// The comparison is exact: a trailing space in the name, the same folders in another order, or
// dropped patterns each count as different. A plan that is not mandated never differs, whatever is
// passed.
TEST(MandatedFieldsDiffer, OnlyNameFoldersAndExclusionsOfMandatedPlans) {
  BackupSetData plan;
  plan.name = "[Org] Docs";
  plan.paths = {"C:\\a", "C:\\b"};
  plan.exclude_patterns = {"*.tmp"};
  plan.is_org_mandated = true;
  const struct {
    std::string name;
    std::vector<std::string> paths;
    std::vector<std::string> patterns;
    bool refused;
  } cases[] = {
      {"[Org] Docs", {"C:\\a", "C:\\b"}, {"*.tmp"}, false},
      {"[Org] Docs ", {"C:\\a", "C:\\b"}, {"*.tmp"}, true},
      {"[Org] Docs", {"C:\\b", "C:\\a"}, {"*.tmp"}, true},
      {"[Org] Docs", {"C:\\a", "C:\\b"}, {}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(mandated_fields_differ(plan, c.name, c.paths, c.patterns), c.refused) << c.name;
  plan.is_org_mandated = false;
  EXPECT_FALSE(mandated_fields_differ(plan, "other", {}, {}));
  // The refusal text is pinned exactly, with its accented letters written as universal character
  // names.
  EXPECT_EQ(kOrgMandatedMessage,
            "Tento backup set je nastaven\u00fd administr\u00e1torom organiz\u00e1cie. Zmeni\u0165 sa daj\u00fa len "
            "rozvrh a retencia.");
}

using ReconcileTest = testing::PolicyTest;

// The messages the reconcile logged, in order.
std::vector<std::string> reconcile_messages(const LogCapture& logs) {
  // Keeps only the messages logged under the reconcile target, in the order they were logged.
  std::vector<std::string> out;
  for (const auto& e : logs.events()) {
    if (e.target == kReconcileLogTarget) out.push_back(e.message);
  }
  return out;
}

TEST_F(ReconcileTest, CreatesRefreshesAndLeavesOwnPlansAlone) {
  BackupSetData own;
  own.id = "own";
  own.name = "Mine";
  own.status = "idle";
  own.org_policy_id = std::nullopt;
  state_->fields().backup_sets.set({own});
  OrgPolicy inactive = policy("inactive");
  inactive.is_active = false;
  OrgPolicy mac_only = policy("mac");
  mac_only.rules[0].platform = PolicyPlatform::Macos;
  OrgPolicy bad_id = policy("../escape");
  OrgPolicy finance = policy("finance");
  finance.default_retention = core::api::PolicyRetentionConfig{3, std::nullopt, std::nullopt};
  // Of the four policies only finance yields a plan: inactive is skipped, mac has no applicable
  // rule, and ../escape is refused as a plan id and logged.
  for (const auto& p : {inactive, mac_only, bad_id, finance}) put(p);
  state::testing::ChangeRecorder changes(*state_);
  LogCapture logs;

  // The own plan, which has no org_policy_id, is kept first and unchanged.
  ASSERT_TRUE(reconcile_policies(*state_));
  EXPECT_EQ(ids(), (std::vector<std::string>{"own", "orgpol-finance"}));
  EXPECT_EQ(saved(), plans());
  EXPECT_EQ(plans()[1], backup_set_from_policy(finance, applicable_rules(finance)));
  // The save announces its own changes; the reconcile's notice follows them.
  EXPECT_EQ(changes.take(), (std::vector<state::StateChange>{state::StateChange::BackupSets, state::StateChange::Status,
                                                             state::StateChange::Policies}));
  EXPECT_EQ(reconcile_messages(logs), std::vector<std::string>{
                                 "Skipping organization policy ../escape: its id cannot name a backup plan"});

  // The same answer again changes and saves nothing.
  const auto registry = fx_.profile(profile_) / "backup_sets.json";
  // Removing the registry file shows whether a second, identical reconcile saves: the file is not
  // written again and no change is announced.
  fs::remove(registry);
  ASSERT_TRUE(reconcile_policies(*state_));
  EXPECT_FALSE(fs::exists(registry));
  EXPECT_TRUE(changes.take().empty());

  // The user's schedule and retention survive a new version of the policy.
  state_->change_backup_set("orgpol-finance", [](BackupSetData& p) {
    p.schedule_type = "daily";
    p.schedule_time = "03:00";
    p.org_policy_retention = core::api::RetentionPolicy{std::nullopt, 9, std::nullopt};
    p.org_policy_retention_overridden = true;
  });
  // The user's schedule and overridden retention were set just before; the policy now moves to
  // version 2 with a new name and an extra rule.
  finance.version = 2;
  finance.name = "Finance 2";
  // The extra rule's padded path arrives trimmed in the refreshed plan.
  finance.rules.push_back({"  E:\\More  ", true, false, PolicyPlatform::Windows});
  put(finance);
  ASSERT_TRUE(reconcile_policies(*state_));
  const BackupSetData refreshed = *state_->backup_set("orgpol-finance");
  EXPECT_EQ(refreshed.name, "[Org] Finance 2");
  EXPECT_EQ(refreshed.paths, (std::vector<std::string>{"C:\\Data", "E:\\More"}));
  EXPECT_EQ(refreshed.org_policy_version, 2u);
  EXPECT_EQ(refreshed.schedule_type, "daily");
  EXPECT_EQ(refreshed.schedule_time, "03:00");
  EXPECT_EQ(refreshed.org_policy_retention, (core::api::RetentionPolicy{std::nullopt, 9, std::nullopt}));
  EXPECT_EQ(saved(), plans());
}

TEST_F(ReconcileTest, RefreshTriggers) {
  put(policy("p"));
  ASSERT_TRUE(reconcile_policies(*state_));
  const BackupSetData fresh = *state_->backup_set("orgpol-p");
  const struct {
    std::string name;
    std::function<void(BackupSetData&)> change;
    bool refreshed;
  } cases[] = {
      {"untouched", [](BackupSetData&) {}, false},
      {"no version", [](BackupSetData& p) { p.org_policy_version.reset(); }, true},
      {"retiring", [](BackupSetData& p) { p.status = "retiring"; }, true},
      {"no policy paths", [](BackupSetData& p) { p.org_policy_paths.clear(); }, true},
      {"idle status alone", [](BackupSetData& p) { p.status = "idle"; }, false},
  };
  // Each case resets the plan to its fresh form with a stale name, so a refresh shows as the name
  // returning to the policy's. The version stays the same throughout, so only a missing version, a
  // retiring status or empty policy paths force a refresh; an idle status alone does not.
  for (const auto& c : cases) {
    state_->change_backup_set("orgpol-p", [&](BackupSetData& p) {
      p = fresh;
      p.name = "stale";
      c.change(p);
    });
    ASSERT_TRUE(reconcile_policies(*state_)) << c.name;
    EXPECT_EQ(state_->backup_set("orgpol-p")->name == "[Org] Policy p", c.refreshed) << c.name;
  }
  // A retention the policy now brings reaches a plan without one, unless the user overrode it.
  OrgPolicy with_retention = policy("p");
  with_retention.default_retention = core::api::PolicyRetentionConfig{std::nullopt, std::nullopt, 6};
  put(with_retention);
  // The fresh plan has no org retention; the policy's new retention fills it only when the user
  // has not overridden it.
  for (const bool overridden : {true, false}) {
    state_->change_backup_set("orgpol-p", [&](BackupSetData& p) {
      p = fresh;
      p.org_policy_retention_overridden = overridden;
    });
    ASSERT_TRUE(reconcile_policies(*state_));
    EXPECT_EQ(state_->backup_set("orgpol-p")->org_policy_retention.has_value(), !overridden);
  }
}

TEST_F(ReconcileTest, RetiresDeletesAndKeepsRetiringWhenTheServiceRefuses) {
  for (const char* id : {"gone", "local", "refused"}) put(policy(id));
  ASSERT_TRUE(reconcile_policies(*state_));
  ASSERT_EQ(ids(), (std::vector<std::string>{"orgpol-gone", "orgpol-local", "orgpol-refused"}));
  // gone and refused get remote set ids while local has none, so local needs no remote deletion.
  const std::string gone_set = remote_set("gone");
  const std::string refused_set = remote_set("refused");
  state_->change_backup_set("orgpol-gone", [&](BackupSetData& p) { p.remote_backup_set_id = gone_set; });
  state_->change_backup_set("orgpol-refused", [&](BackupSetData& p) { p.remote_backup_set_id = refused_set; });
  auto records = store::snapshot_dir(fx_.config, state_->fields().cells, "orgpol-gone");
  ASSERT_TRUE(records);
  // A record file in gone's snapshot directory lets the test see that retiring removes the whole
  // directory.
  std::ofstream(*records / "meta.json") << "{}";

  for (const char* id : {"gone", "local", "refused"}) ASSERT_TRUE(sim_->model().remove_org_policy(id));
  // on_call = 2 makes only the second DELETE answer 409; the first one, for gone, succeeds.
  ScriptedFault refusal = ScriptedFault::answer("DELETE", "/backup-sets/:set_id", 409);
  refusal.on_call = 2;
  sim_->add_fault(refusal);
  sim_->clear_requests();
  LogCapture logs;
  auto first = reconcile_policies(*state_);
  ASSERT_FALSE(first);
  // Plans whose remote deletion succeeded or was not needed are removed, refused stays as
  // retiring, and the reconcile as a whole reports failure.
  EXPECT_EQ(first.error(), "One or more retired policy sets are pending remote deletion");
  EXPECT_EQ(ids(), std::vector<std::string>{"orgpol-refused"});
  EXPECT_EQ(state_->backup_set("orgpol-refused")->status, "retiring");
  EXPECT_EQ(saved(), plans());
  EXPECT_FALSE(fs::exists(*records));
  EXPECT_EQ(sim_->requests_to("DELETE", "/backup-sets/:set_id").size(), 2u);
  // The logged reason is the text the service sent with its 409.
  EXPECT_EQ(reconcile_messages(logs), std::vector<std::string>{"Failed to remove remote backup set " + refused_set +
                                                      " for retired policy: Backup set contains protected snapshots"});

  // The next reconcile retries the deletion of refused, which makes a third DELETE, and with no
  // fault left the last plan goes.
  ASSERT_TRUE(reconcile_policies(*state_));
  EXPECT_TRUE(plans().empty());
  EXPECT_TRUE(saved().empty());
  EXPECT_EQ(sim_->requests_to("DELETE", "/backup-sets/:set_id").size(), 3u);
}

TEST_F(ReconcileTest, NotFoundCountsAsDeletedAndARetiringPlanComesBack) {
  put(policy("p"));
  ASSERT_TRUE(reconcile_policies(*state_));
  // The plan points at a remote set the simulator does not know.
  state_->change_backup_set("orgpol-p", [](BackupSetData& p) { p.remote_backup_set_id = "never-existed"; });
  ASSERT_TRUE(sim_->model().remove_org_policy("p"));
  // A 500 on deletion leaves the plan retiring.
  sim_->add_fault(ScriptedFault::answer("DELETE", "/backup-sets/:set_id", 500));
  ASSERT_FALSE(reconcile_policies(*state_));
  EXPECT_EQ(state_->backup_set("orgpol-p")->status, "retiring");

  // The policy coming back returns the retiring plan to active.
  put(policy("p"));
  ASSERT_TRUE(reconcile_policies(*state_));
  EXPECT_EQ(state_->backup_set("orgpol-p")->status, "active");

  ASSERT_TRUE(sim_->model().remove_org_policy("p"));
  ASSERT_TRUE(reconcile_policies(*state_));  // the simulator answers 404 for the unknown set
  EXPECT_TRUE(plans().empty());
}

TEST_F(ReconcileTest, AProfileSwitchDuringTheRequestChangesNothing) {
  put(policy("p"));
  {
    std::lock_guard lock(hook_mutex_);
    // The hook switches the active profile while the policy list is being fetched, so the answer
    // arrives for a profile that is no longer active and nothing is applied.
    on_request_ = [this](std::string_view, std::string_view path) {
      if (path.ends_with("/me/org-policies")) store::set_active_profile_dir(state_->fields().cells, "other-profile");
    };
  }
  auto done = reconcile_policies(*state_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Subscriber changed while organization policies were loading");
  EXPECT_TRUE(plans().empty());
}

// Each case's undo runs before its assertions, so the next case starts from the restored state.
TEST_F(ReconcileTest, RefusalsChangeNothing) {
  put(policy("p"));
  const struct {
    std::string name;
    std::function<void()> arrange;
    std::function<void()> undo;
    std::string error;
  } cases[] = {
      {"not verified", [&] { state_->fields().verified = false; }, [&] { state_->fields().verified = true; },
       "Subscriber context has not been verified"},
      {"no tokens", [&] { state_->fields().refresh_token_cell->set(std::nullopt); },
       [&] { state_->fields().refresh_token_cell->set("r"); }, "Not authenticated"},
      {"operation running", [&] { ASSERT_TRUE(state_->begin_operation({"backup"})); },
       [&] { state_->set_current_operation(std::nullopt); },
       "Organization policy reconciliation deferred during active operation"},
      {"service failure", [&] { sim_->add_fault(ScriptedFault::answer("GET", "/me/org-policies", 500, "down")); },
       [] {}, "Server error: down"},
      {"unknown platform word",
       [&] {
         // One rule with a platform word the client does not know makes the whole response fail to
         // parse, so no plan is made from the policy's other fields.
         sim_->add_fault(ScriptedFault::answer(
             "GET", "/me/org-policies", 200,
             R"({"data":[{"id":"x","organization_id":"o","name":"n","version":1,"rules":[{"path":"p","platform":"beos"}]}]})"));
       },
       [] {}, "Invalid response: Failed to parse response from"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto done = reconcile_policies(*state_);
    c.undo();
    ASSERT_FALSE(done) << c.name;
    // Errors are matched by prefix because the parse failure message carries more text after it.
    EXPECT_TRUE(done.error().starts_with(c.error)) << c.name << ": " << done.error();
    EXPECT_TRUE(plans().empty()) << c.name;
  }
}

}  // namespace
}  // namespace ormavel::daemon::policy
