/*
 * Exercises the three ways a backup run is started: scheduler_pass picks a due plan or records
 * that it waits for a connection, run_queue_pass drains a run-all queue one plan per tick, and
 * start_backup_run checks that a plan is still current before the operation gate admits it.
 * LoopFixture supplies a RunBody that only records plan ids under a mutex and never clears the
 * current operation, so an admitted run holds the slot until finish_run. Reads of the recorded ids
 * go through runs(), which first waits for background tasks, because a run may be started off the
 * test thread.
 */
#include <cstdio>
#include <mutex>

#include <gtest/gtest.h>

#include "api_handlers_test_support.h"
#include "log_capture.h"
#include "ormavel/cloudsim/cloud_sim.h"
#include "plan_test_support.h"
#include "plans/schedule.h"
#include "process_test_support.h"

namespace ormavel::daemon::plans {
namespace {

using namespace std::chrono_literals;
using state::BackupSetData;
using WallTime = core::Clock::WallTime;
namespace fs = std::filesystem;

// A signed-in state whose admitted runs are recorded and keep the slot
// until the test frees it.
struct LoopFixture : api_test::HandlerFixture {
  // Guards started, which the run body appends to from whichever thread admits the run while the
  // test reads it through runs().
  std::mutex mutex;
  std::vector<std::string> started;
  // Takes the plan by value, so later edits to the stored record do not change what this run saw.
  RunBody run = [this](const state::AppState&, BackupSetData plan) {
    std::lock_guard lock(mutex);
    started.push_back(plan.id);
  };

  void sign_in() { state::testing::sign_in(app, state::testing::user_profile()); }
  // Replaces the whole stored list with a copy plus the new plan; ids are not checked, so adding
  // an existing id gives two entries. The default type is one the scheduler starts, while "manual"
  // plans are passed over, as the first test shows.
  void add_plan(std::string id, std::string name, std::string type = "interval") {
    BackupSetData plan = plan_of(std::move(type));
    plan.id = std::move(id);
    plan.name = std::move(name);
    auto plans = app.fields().backup_sets.get();
    plans.push_back(plan);
    app.fields().backup_sets.set(plans);
  }
  // Waits for background tasks before taking the lock so that runs begun asynchronously are
  // already in the list; returns a copy.
  std::vector<std::string> runs() {
    app.wait_for_background_tasks();
    std::lock_guard lock(mutex);
    return started;
  }
  // Clearing the current operation is what frees the slot; ids already recorded stay in started.
  void finish_run() { app.set_current_operation(std::nullopt); }
  std::vector<std::string> activity_types() {
    std::vector<std::string> out;
    for (const auto& a : app.newest_activities(100)) out.push_back(a.activity_type);
    return out;
  }
};

TEST(Scheduler, ClosedPortRecordsWaitingOnceAndStartsNothing) {
  LoopFixture fx;
  // Nothing listens on a port reported free, so the service URL is unreachable on every pass.
  fx.config.server.api_url = "http://127.0.0.1:" + std::to_string(process_test::free_port()) + "/api/v1";
  fx.app = fx.state();
  fx.sign_in();
  fx.add_plan("a", "Docs");
  fx.add_plan("b", "Photos", "manual");

  // Only the interval plan Docs waits; the manual plan Photos records nothing.
  scheduler_pass(fx.app, nullptr, fx.run);
  EXPECT_EQ(fx.activity_types(), std::vector<std::string>{"backup_waiting_for_connection"});
  const auto first = fx.app.newest_activities(1).at(0);
  EXPECT_EQ(first.message, "Backup for Docs is waiting for an internet connection");
  EXPECT_EQ(first.backup_set_name, "Docs");

  // Thirty seconds later the plan still waits, but the second pass adds no activity: one notice
  // per spell of waiting.
  fx.clock.advance(30s);
  scheduler_pass(fx.app, nullptr, fx.run);
  EXPECT_EQ(fx.activity_types().size(), 1u);
  EXPECT_TRUE(fx.runs().empty());

  // Another activity of the plan opens a new spell of waiting.
  fx.app.record_activity(state::ActivityType::BackupFailed, "x", {}, "Docs");
  scheduler_pass(fx.app, nullptr, fx.run);
  EXPECT_EQ(fx.activity_types(),
            (std::vector<std::string>{"backup_waiting_for_connection", "backup_failed", "backup_waiting_for_connection"}));
}

TEST(Scheduler, ReachableServiceStartsTheFirstDuePlanOnly) {
  auto sim = cloudsim::CloudSim::start();
  ASSERT_TRUE(sim) << sim.error();
  LoopFixture fx;
  fx.config.server.api_url = (*sim)->api_url();  // the base itself answers 404: reachable
  fx.app = fx.state();
  fx.sign_in();
  // The paused plan and the plan needing a recovery key are skipped, so a, the first eligible plan
  // in stored order, starts and b is left for a later pass.
  fx.add_plan("paused", "P");
  fx.app.change_backup_set("paused", [](BackupSetData& p) { p.paused = true; });
  fx.add_plan("key", "K");
  fx.app.change_backup_set("key", [](BackupSetData& p) { p.status = "needs_recovery_key"; });
  fx.add_plan("a", "A");
  fx.add_plan("b", "B");

  scheduler_pass(fx.app, nullptr, fx.run);
  EXPECT_EQ(fx.runs(), std::vector<std::string>{"a"});
  // The stamp is the wall clock in RFC 3339 UTC, written with an explicit +00:00 offset.
  const auto stamped = fx.app.backup_set("a")->last_scheduled_run_at;
  EXPECT_EQ(stamped, state::rfc3339_utc(fx.clock.wall_now()));
  EXPECT_TRUE(stamped->ends_with("+00:00"));

  // While the run holds the slot the pass does nothing; after it B is next.
  scheduler_pass(fx.app, nullptr, fx.run);
  EXPECT_EQ(fx.runs().size(), 1u);
  // Freeing the slot lets the next pass start b.
  fx.finish_run();
  scheduler_pass(fx.app, nullptr, fx.run);
  EXPECT_EQ(fx.runs(), (std::vector<std::string>{"a", "b"}));

  fx.finish_run();
  // With scheduling switched off in the stored settings, nothing starts even though two more hours
  // have passed.
  EXPECT_TRUE(fx.app.store_settings([&] {
    auto s = fx.app.current_settings();
    s.schedule_enabled = false;
    return s;
  }()));
  fx.clock.advance(2h);
  scheduler_pass(fx.app, nullptr, fx.run);
  EXPECT_EQ(fx.runs().size(), 2u);
}

TEST(RunQueue, RunAllDrainsOneAtATimeThroughTheTickAndCancelEmptiesIt) {
  LoopFixture fx;
  fx.sign_in();
  fx.add_plan("a", "A");
  fx.add_plan("b", "B");
  fx.add_plan("c", "C");
  fx.add_plan("d", "D");
  fx.app.change_backup_set("c", [](BackupSetData& p) { p.paused = true; });  // the queue runs paused plans
  // The router is rebuilt around the fixture's run body so that runs started by the route are
  // recorded.
  auto routes = api::handlers::route_handlers(fx.app, fx.run);
  fx.router = api::build_router({api_test::kToken, &fx.app.fields().update_installing}, std::move(routes));

  // The answer counts all four plans, paused c included, and the first one starts within the
  // request rather than at the next tick.
  const auto answer = fx.call("POST", "/api/backup-sets/run-all");
  EXPECT_EQ(answer.status, 202u);
  EXPECT_EQ(answer.body, R"({"queued":4})");
  EXPECT_EQ(fx.runs(), std::vector<std::string>{"a"});

  run_queue_pass(fx.app, fx.run);  // a still runs
  EXPECT_EQ(fx.runs().size(), 1u);
  fx.finish_run();
  fx.app.remove_backup_sets("b");  // deleted before its turn: dropped, the next one starts
  run_queue_pass(fx.app, fx.run);
  EXPECT_EQ(fx.runs(), (std::vector<std::string>{"a", "c"}));

  // Cancel empties the queue, so once the slot is freed the tick has nothing left and d never
  // starts.
  EXPECT_EQ(fx.call("POST", "/api/cancel").status, 200u);
  fx.finish_run();
  run_queue_pass(fx.app, fx.run);
  EXPECT_EQ(fx.runs().size(), 2u);
  EXPECT_FALSE(fx.app.next_queued_run(fx.app.active_profile_dir()));
}

TEST(RunQueue, ProfileSwitchEmptiesItAndALostSignInDropsIt) {
  LoopFixture fx;
  fx.sign_in();
  fx.add_plan("a", "A");
  const auto profile = fx.app.active_profile_dir();

  // A queue stored under a profile that is not the active one is thrown away without starting
  // anything.
  fx.app.replace_run_queue(std::string("someone-else"), {"a"});
  run_queue_pass(fx.app, fx.run);
  EXPECT_TRUE(fx.runs().empty());
  EXPECT_FALSE(fx.app.next_queued_run(std::string("someone-else")));

  fx.app.replace_run_queue(profile, {"a"});
  // Once the sign-in is no longer verified, the active profile's queue is dropped too rather than
  // kept waiting.
  fx.app.fields().verified = false;
  run_queue_pass(fx.app, fx.run);
  EXPECT_TRUE(fx.runs().empty());
  EXPECT_FALSE(fx.app.next_queued_run(profile));
}

// Staleness is decided before the gate: the first case sets update_installing yet comes out stale,
// because no profile was expected. An installing update is reported ahead of a missing sign-in. A
// changed folder list makes the plan stale, while a changed name or schedule type does not.
TEST(StartBackupRun, StaleBeforeTheGateAndTheGatesRefusalsInOrder) {
  LoopFixture fx;
  fx.sign_in();
  fx.add_plan("a", "A");
  const auto profile = fx.app.active_profile_dir();
  const BackupSetData plan = *fx.app.backup_set("a");
  BackupSetData moved = plan;
  moved.paths = {"/elsewhere"};
  BackupSetData renamed = plan;
  renamed.name = "Renamed";
  renamed.schedule_type = "manual";
  using Kind = StartRunOutcome::Kind;
  using Gate = store::OperationGateError;
  struct Case {
    const char* what;
    std::function<void()> arrange;
    BackupSetData plan;
    std::optional<std::string> profile;
    StartRunOutcome want;
  };
  const std::vector<Case> cases = {
      {"no expected profile", [&] { fx.app.fields().update_installing = true; }, plan, std::nullopt,
       StartRunOutcome::stale()},
      {"another profile", [] {}, plan, std::string("other"), StartRunOutcome::stale()},
      {"folders changed", [] {}, moved, profile, StartRunOutcome::stale()},
      {"update before sign-in", [&] {
         fx.app.fields().update_installing = true;
         fx.app.fields().verified = false;
       }, plan, profile, StartRunOutcome::refused(Gate::UpdateInstalling)},
      {"not verified", [&] { fx.app.fields().verified = false; }, plan, profile,
       StartRunOutcome::refused(Gate::SignInRequired)},
      {"restore runs", [&] {
         state::OperationStatus restore;
         restore.operation_type = "restore";
         fx.app.set_current_operation(restore);
       }, plan, profile, StartRunOutcome::refused(Gate::Busy)},
      {"only the name changed", [] {}, renamed, profile, StartRunOutcome::started()},
  };
  // Each case starts from a verified, idle state with no update installing, so only its own
  // arrange step differs.
  for (const auto& c : cases) {
    fx.app.fields().update_installing = false;
    fx.app.fields().verified = true;
    fx.finish_run();
    c.arrange();
    const auto outcome = start_backup_run(fx.app, c.plan, c.profile, fx.run);
    EXPECT_EQ(outcome.kind, c.want.kind) << c.what;
    EXPECT_EQ(outcome.refusal, c.want.refusal) << c.what;
    // Only the final case starts, so every case before it also shows that a stale or refused start
    // leaves last_scheduled_run_at unset.
    if (c.want.kind != Kind::Started) {
      EXPECT_FALSE(fx.app.backup_set("a")->last_scheduled_run_at) << c.what;
    }
  }
  // The run gets the caller's copy, not the stamped record.
  EXPECT_EQ(fx.runs(), std::vector<std::string>{"a"});
  // The current operation carries the renamed copy's name, not the stored A.
  EXPECT_EQ(fx.app.current_operation()->backup_set_name, "Renamed");
}

TEST(StartBackupRun, TwoStartsAtOnceAdmitOne) {
  LoopFixture fx;
  fx.sign_in();
  fx.add_plan("a", "A");
  const auto profile = fx.app.active_profile_dir();
  const BackupSetData plan = *fx.app.backup_set("a");
  std::vector<StartRunOutcome::Kind> kinds(2);
  {
    // Both threads race for the one slot; the end of the block joins them before the results are
    // read.
    std::jthread first([&] { kinds[0] = start_backup_run(fx.app, plan, profile, fx.run).kind; });
    std::jthread second([&] { kinds[1] = start_backup_run(fx.app, plan, profile, fx.run).kind; });
  }
  // Sorting makes the check independent of which thread won; the expected order follows the enum's
  // values.
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector{StartRunOutcome::Kind::Refused, StartRunOutcome::Kind::Started}));
  EXPECT_EQ(fx.runs().size(), 1u);
}

TEST(StartBackupRun, AnUnsavedStampStillStarts) {
  LoopFixture fx;
  fx.sign_in();
  fx.add_plan("a", "A");
  // A directory where the plan registry file belongs makes saving the run stamp fail.
  fs::create_directories(fx.profile(state::testing::user_profile()) / "backup_sets.json");
  LogCapture log;
  const auto outcome = start_backup_run(fx.app, *fx.app.backup_set("a"), fx.app.active_profile_dir(), fx.run);
  // The failed save is only logged; the run still starts.
  EXPECT_EQ(outcome.kind, StartRunOutcome::Kind::Started);
  EXPECT_EQ(fx.runs().size(), 1u);
  const auto messages = log.messages();
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
    return m.starts_with("Cannot persist runtime backup state: ");
  }));
}

// A std::exception contributes its what() text, and anything else thrown is reported as "unknown
// panic".
TEST(StartBackupRun, AFaultInTheRunLeavesThePlanFailedAndFreesTheSlot) {
  struct Case {
    std::function<void()> fault;
    std::string text;
  };
  for (const auto& c : {Case{[] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
                        Case{[] { throw 42; }, "unknown panic"}}) {
    LoopFixture fx;
    fx.sign_in();
    fx.add_plan("a", "A");
    // run_contained wraps the faulty body, so the throw ends up as a failed plan instead of
    // escaping the background task.
    const RunBody faulty = [&](const state::AppState&, BackupSetData) { c.fault(); };
    const RunBody contained = [&](const state::AppState& s, BackupSetData p) { run_contained(s, std::move(p), faulty); };
    ASSERT_EQ(start_backup_run(fx.app, *fx.app.backup_set("a"), fx.app.active_profile_dir(), contained).kind,
              StartRunOutcome::Kind::Started);
    fx.app.wait_for_background_tasks();
    // The contained fault marks the plan as error, frees the slot and records exactly one
    // backup_failed activity whose message and error parameter both carry the text.
    EXPECT_EQ(fx.app.backup_set("a")->status, "error");
    EXPECT_FALSE(fx.app.current_operation());
    const auto activities = fx.app.newest_activities(10);
    ASSERT_EQ(activities.size(), 1u);
    EXPECT_EQ(activities[0].activity_type, "backup_failed");
    EXPECT_EQ(activities[0].message, "Backup failed for A: internal daemon panic: " + c.text);
    EXPECT_EQ(activities[0].params->at("error"), "internal daemon panic: " + c.text);
  }
}

}  // namespace
}  // namespace ormavel::daemon::plans
