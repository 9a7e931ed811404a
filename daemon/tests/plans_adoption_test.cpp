/*
 * Checks how cloud backup sets become local plan records. backup_set_from_remote maps one cloud
 * set's schedule, retention, last snapshot and policy fields onto a new plan, checked through
 * tables. adopt_remote_backup_sets walks a cloud list against the local plans, either linking a
 * set to a matching unlinked plan or appending a new plan, and returns how many it adopted. Log
 * capture checks the warning for sets made with another client master key.
 */
#include "plans/adoption.h"

#include <gtest/gtest.h>

#include "log_capture.h"

namespace ormavel::daemon::plans {
namespace {

using core::api::BackupSet;
using core::api::RetentionPolicy;
using core::api::Schedule;
using store::BackupSetData;

Schedule schedule(std::string mode, std::uint64_t seconds, std::optional<std::string> type = std::nullopt,
                  std::optional<std::string> time = std::nullopt, bool run_missed = false) {
  return Schedule{std::move(mode), seconds, std::move(type), std::move(time), run_missed};
}

RetentionPolicy retention(std::optional<std::uint32_t> last, std::optional<std::uint32_t> daily,
                          std::optional<std::uint32_t> monthly = std::nullopt) {
  return RetentionPolicy{last, daily, monthly};
}

// A live cloud set with one path and a continuous 600-second schedule; each test changes only what
// its case needs.
BackupSet cloud_set(std::string id, std::string name = "Documents",
                    std::vector<std::string> paths = {"C:\\Users\\A\\Documents"}) {
  BackupSet set;
  set.id = std::move(id);
  set.name = std::move(name);
  set.paths = std::move(paths);
  set.status = "active";
  set.schedule = schedule("continuous", 600);
  return set;
}

TEST(BackupSetFromRemote, ScheduleTable) {
  struct Case {
    std::optional<Schedule> schedule;
    std::string_view type;
    std::optional<std::uint32_t> minutes;
    bool paused;
  };
  // Mode "continuous" wins and turns seconds into minutes, at least 1 and at most 20160, so 30 s
  // gives 1 and 1209600 s, fourteen days, gives 20160. Otherwise the schedule type decides:
  // "interval" and "periodic" both become periodic, where 0 seconds falls back to 60 minutes.
  // "manual" keeps no minutes and "daily" keeps its time. With no schedule, or with no type
  // outside continuous mode, the plan runs every 60 minutes and starts paused.
  const Case cases[] = {
      {std::nullopt, "periodic", 60, true},
      {schedule("continuous", 30), "continuous", 1, false},
      {schedule("continuous", 1209600), "continuous", 20160, false},
      {schedule("continuous", 99999999), "continuous", 20160, false},
      {schedule("continuous", 600, "continuous"), "continuous", 10,
       false},
      {schedule("periodic", 7200, "interval"), "periodic", 120,
       false},
      {schedule("periodic", 30, "interval"), "periodic", 1, false},
      {schedule("periodic", 0, "periodic"), "periodic", 60, false},
      // Neither continuous nor a schedule type: the plan waits paused.
      {schedule("interval", 3600), "periodic", 60, true},
      {schedule("interval", 3600, "manual"), "manual", std::nullopt,
       false},
      {schedule("interval", 0, "daily", "02:30", true),
       "daily", std::nullopt, false},
  };
  for (const auto& c : cases) {
    BackupSet set = cloud_set("s");
    set.schedule = c.schedule;
    const BackupSetData plan = backup_set_from_remote(set);
    const std::string label = c.schedule ? c.schedule->mode + "/" + c.schedule->schedule_type.value_or("-") +
                                               "/" + std::to_string(c.schedule->scan_interval_seconds)
                                         : "none";
    EXPECT_EQ(plan.schedule_type, c.type) << label;
    EXPECT_EQ(plan.schedule_interval_minutes, c.minutes) << label;
    EXPECT_EQ(plan.paused, c.paused) << label;
    // The schedule time and the run-missed flag are copied as given, or are empty and false
    // without a schedule.
    EXPECT_EQ(plan.schedule_time, c.schedule ? c.schedule->schedule_time : std::nullopt) << label;
    EXPECT_EQ(plan.run_missed_schedule, c.schedule && c.schedule->run_missed_schedule) << label;
  }
}

TEST(BackupSetFromRemote, RetentionLastBackupAndPolicyFields) {
  // The retention in days is the policy's daily count, else its last count, else 30. A daily count
  // of 0 with no last count gives 30, and a monthly count alone is ignored. The policy itself is
  // kept on the plan unchanged.
  const std::pair<std::optional<RetentionPolicy>, std::uint32_t> retentions[] = {
      {std::nullopt, 30},
      {retention(10, 7), 7},
      {retention(10, std::nullopt), 10},
      {retention(std::nullopt, std::nullopt, 12), 30},
      {retention(std::nullopt, 0), 30},
  };
  for (const auto& [retention, days] : retentions) {
    BackupSet set = cloud_set("s");
    set.retention = retention;
    const BackupSetData plan = backup_set_from_remote(set);
    EXPECT_EQ(plan.retention_days, days);
    EXPECT_EQ(plan.org_policy_retention, retention);
  }

  using Last = core::api::BackupSetLastSnapshot;
  // last_backup takes a completed snapshot's fourth field, else its third. It falls back to the
  // set's last_snapshot_at when neither is set, when the snapshot did not complete, or when there
  // is no snapshot.
  const struct {
    std::optional<Last> last;
    std::optional<std::string> expected;
  } times[] = {
      {Last{"p", "completed", "2025-01-01T00:00:00Z", "2025-01-01T01:00:00Z"}, "2025-01-01T01:00:00Z"},
      {Last{"p", "completed", "2025-01-01T00:00:00Z", std::nullopt}, "2025-01-01T00:00:00Z"},
      {Last{"p", "completed", std::nullopt, std::nullopt}, "2024-12-31T00:00:00Z"},
      {Last{"p", "failed", "2025-01-01T00:00:00Z", "2025-01-01T01:00:00Z"}, "2024-12-31T00:00:00Z"},
      {std::nullopt, "2024-12-31T00:00:00Z"},
  };
  for (const auto& t : times) {
    BackupSet set = cloud_set("s");
    set.last_snapshot = t.last;
    set.last_snapshot_at = "2024-12-31T00:00:00Z";
    EXPECT_EQ(backup_set_from_remote(set).last_backup, t.expected);
  }

  // A paused cloud set gives an idle, paused plan with a fresh 36-character id of its own and the
  // cloud id as its remote link. An org policy id marks the plan mandated, and no manifest hash or
  // scheduled-run time is carried over.
  BackupSet mandated = cloud_set("s");
  mandated.status = "paused";
  mandated.org_policy_id = "pol";
  mandated.org_policy_version = 3;
  const BackupSetData plan = backup_set_from_remote(mandated);
  EXPECT_EQ(plan.id.size(), 36u);
  EXPECT_EQ(plan.remote_backup_set_id, "s");
  EXPECT_EQ(plan.status, "idle");
  EXPECT_TRUE(plan.paused);
  EXPECT_TRUE(plan.is_org_mandated);
  EXPECT_EQ(plan.org_policy_id, "pol");
  EXPECT_EQ(plan.org_policy_version, 3u);
  EXPECT_FALSE(plan.last_manifest_hash || plan.last_scheduled_run_at);
  EXPECT_FALSE(backup_set_from_remote(cloud_set("t")).is_org_mandated);
}

// A local plan, linked or not, whose name and path match cloud_set's defaults, on a manual
// schedule.
BackupSetData local_plan(std::string id, std::optional<std::string> remote = std::nullopt) {
  BackupSetData plan;
  plan.id = std::move(id);
  plan.remote_backup_set_id = std::move(remote);
  plan.name = "Documents";
  plan.paths = {"C:\\Users\\A\\Documents"};
  plan.schedule_type = "manual";
  plan.status = "idle";
  return plan;
}

// Deleted sets and sets already linked are skipped; the known one does not pass on its new name or
// paths. A set links to an unlinked local plan only when name and paths match exactly, case and
// path order included, so "documents" and the reversed paths are created instead. Linking keeps
// the local schedule but takes the cloud's paused state and retention. A later twin is created
// because the plan is already linked. Links count toward the result: 1 link and 3 creations make
// 4.
TEST(AdoptRemoteBackupSets, SkipsLinksAndCreates) {
  std::vector<BackupSetData> plans = {local_plan("known", "r-known"), local_plan("unlinked")};
  const BackupSetData known_before = plans[0];

  BackupSet deleted = cloud_set("r-deleted");
  deleted.status = "deleted";
  BackupSet known = cloud_set("r-known", "Renamed", {"D:\\Elsewhere"});
  BackupSet lower = cloud_set("r-lower", "documents");
  BackupSet reordered = cloud_set("r-order", "Documents", {"C:\\b", "C:\\a"});
  BackupSet linked = cloud_set("r-link");
  linked.status = "paused";
  linked.retention = retention(5, std::nullopt);
  BackupSet twin = cloud_set("r-twin");

  const std::size_t adopted = adopt_remote_backup_sets(plans, {deleted, known, lower, reordered, linked, twin}, {});
  EXPECT_EQ(adopted, 4u);
  // Created plans are appended after the existing ones, in the cloud list's order.
  ASSERT_EQ(plans.size(), 5u);
  EXPECT_EQ(plans[0], known_before);
  EXPECT_EQ(plans[1].id, "unlinked");
  EXPECT_EQ(plans[1].remote_backup_set_id, "r-link");
  EXPECT_TRUE(plans[1].paused);
  EXPECT_EQ(plans[1].org_policy_retention, linked.retention);
  EXPECT_EQ(plans[1].schedule_type, "manual");
  std::vector<std::string> created;
  for (std::size_t i = 2; i < plans.size(); ++i) created.push_back(plans[i].remote_backup_set_id.value_or(""));
  EXPECT_EQ(created, (std::vector<std::string>{"r-lower", "r-order", "r-twin"}));

  // A second pass over the same list finds every set known.
  EXPECT_EQ(adopt_remote_backup_sets(plans, {deleted, known, lower, reordered, linked, twin}, {}), 0u);
  // An empty cloud list adopts nothing.
  EXPECT_EQ(adopt_remote_backup_sets(plans, {}, {}), 0u);
}

// Linking to an active cloud set leaves a paused local plan paused. It replaces the plan's policy
// retention with the set's, here none, even when that retention was marked overridden.
TEST(AdoptRemoteBackupSets, LinkNeverUnpausesAndClearsRetention) {
  std::vector<BackupSetData> plans = {local_plan("p")};
  plans[0].paused = true;
  plans[0].org_policy_retention = retention(std::nullopt, 3);
  plans[0].org_policy_retention_overridden = true;
  EXPECT_EQ(adopt_remote_backup_sets(plans, {cloud_set("r")}, {}), 1u);
  EXPECT_TRUE(plans[0].paused);
  EXPECT_EQ(plans[0].org_policy_retention, std::nullopt);
}

// A set whose key id differs from ours is still created, idle, and logs one warning; a set with
// the same id, or with no id, logs nothing.
TEST(AdoptRemoteBackupSets, OtherKeyIsWarnedAndStillCreated) {
  LogCapture logs;
  BackupSet other = cloud_set("r-other", "Other");
  other.client_master_key_id = "bbbb";
  BackupSet same = cloud_set("r-same", "Same");
  same.client_master_key_id = "aaaa";
  BackupSet unknown = cloud_set("r-unknown", "Unknown");
  std::vector<BackupSetData> plans;
  EXPECT_EQ(adopt_remote_backup_sets(plans, {other, same, unknown}, std::string("aaaa")), 3u);
  ASSERT_EQ(plans.size(), 3u);
  EXPECT_EQ(plans[0].status, "idle");
  EXPECT_EQ(logs.lines(), std::vector<std::string>{
                              "ormavel_daemon::api::handlers::backup_sets Adopting remote backup set r-other encrypted "
                              "with a different client master key; its existing snapshots cannot be restored here"});
  // Without a key of our own there is nothing to compare.
  std::vector<BackupSetData> fresh;
  // With no key of our own, even a differing set logs nothing.
  EXPECT_EQ(adopt_remote_backup_sets(fresh, {other}, std::nullopt), 1u);
  EXPECT_EQ(logs.lines().size(), 1u);
}

}  // namespace
}  // namespace ormavel::daemon::plans
