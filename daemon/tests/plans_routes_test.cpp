/*
 * Drives the backup-set HTTP routes through the real router over a real application state, with a
 * simulated cloud service behind it. PlanRoutes makes plans through POST and edits stored plans
 * directly to reach states the routes alone cannot. The run body handed to the handlers only
 * records the plan id, so an admitted run keeps the operation slot until a test clears it. The
 * tests pin the status and body of each answer, the order of refusals, what reaches the saved
 * registry and activity log, and which requests reach the cloud.
 */
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/handlers/handlers.h"
#include "api_test_support.h"
#include "backup/backup_run.h"
#include "cloud_test_support.h"
#include "ormavel/core/crypto/digest.h"
#include "ormavel/core/journal/journal.h"
#include "ormavel/core/json/record.h"
#include "plans/records.h"

namespace ormavel::daemon::plans {
namespace {

namespace fs = std::filesystem;
using namespace api_test;
using cloudsim::ScriptedFault;
using state::BackupSetData;

// The extra text is spliced raw in front of run_missed_schedule, so it must end with a comma, as
// in R"("schedule_time":"07:05",)"; an empty name or path is written as is for validation to
// refuse.
std::string body_of(std::string_view name, const std::string& path, std::string_view type = "manual",
                    std::string_view extra = "") {
  return fmt::format(
      R"({{"name":"{}","paths":["{}"],"exclude_patterns":["*.tmp"],"schedule_type":"{}",{}"run_missed_schedule":false,"retention_days":30}})",
      name, path, type, extra);
}

// The plan routes over a real state and a simulated service; admitted runs
// are only recorded and keep the slot.
struct PlanRoutes : testing::Test, state::testing::StateFixture {
  state::testing::Cloud cloud;
  // Held in an optional because the state is built in SetUp from the fixture's state(), after
  // config has been pointed at the simulator.
  std::optional<state::AppState> app;
  std::shared_ptr<api::ApiRouter> router;
  std::mutex mutex;
  // Plan ids the run body received, in order; guarded by mutex since runs() reads it after waiting
  // on background tasks.
  std::vector<std::string> started;

  void SetUp() override {
    config.server.api_url = cloud.sim->api_url();
    // A continuous plan created here comes back with an interval of 10 whatever it asked for,
    // which is this scan interval in minutes.
    config.backup.scan_interval_seconds = 600;
    app.emplace(state());
    // Stands in for the backup itself: it records the plan and returns, so no files are read and
    // the operation set on admission stays in place.
    RunBody run = [this](const state::AppState&, BackupSetData plan) {
      std::lock_guard lock(mutex);
      started.push_back(plan.id);
    };
    router = api::build_router({kToken, &app->fields().update_installing},
                               api::handlers::route_handlers(*app, std::move(run)));
  }

  // Every call carries the token; the JSON content type is added only when there is a body, and a
  // missing body is sent empty.
  http::ServerResponse call(std::string method, std::string target, std::optional<std::string> body = std::nullopt) {
    std::vector<http::Header> headers = {token_header()};
    if (body) headers.push_back(json_type());
    return serve(*router, request(std::move(method), std::move(target), std::move(headers), body.value_or("")));
  }
  std::string profile_key() const { return state::testing::user_profile(); }
  fs::path profile_path() const { return profile(profile_key()); }
  void sign_in() { state::testing::sign_in_to(*app, cloud, profile_key()); }
  std::string folder(const std::string& name) {
    const fs::path dir = tmp / name;
    fs::create_directories(dir);
    return dir.string();
  }
  // A plan made through the route; its id.
  std::string create(std::string_view name, std::string_view type = "manual", std::string_view extra = "") {
    // Each plan gets a folder named after it, so two plans with one name share a folder; EXPECT
    // rather than ASSERT lets a failed create return an empty id for later lookups to fail on.
    const auto answer = call("POST", "/api/backup-sets", body_of(name, folder(std::string(name)), type, extra));
    EXPECT_EQ(answer.status, 201u) << answer.body;
    return id_of(answer.body);
  }
  static std::string id_of(const std::string& body) {
    // Parsing as BackupSetView both checks the answer's shape and yields the id; an unparsable
    // body gives an empty id.
    auto view = core::json::from_text<BackupSetView>(body);
    EXPECT_TRUE(view) << body;
    return view ? view->id : std::string();
  }
  // Dereferences without checking, so the id must name a stored plan.
  BackupSetData stored(const std::string& id) const { return *app->backup_set(id); }
  // Newest first: index 0 is the latest activity.
  std::vector<state::ActivityRecord> activities() const { return app->newest_activities(100); }
  std::vector<std::string> cloud_calls(std::string_view route) const {
    std::vector<std::string> out;
    for (const auto& r : cloud.sim->requests()) {
      // Matched against the simulator's route pattern, not the concrete URL; each entry is the
      // method and body, which is what the pause test compares.
      if (r.route == route) out.push_back(r.method + " " + r.body);
    }
    return out;
  }
  std::vector<std::string> runs() {
    // Waits for background tasks before reading, so every admitted run has reached the recording
    // body.
    app->wait_for_background_tasks();
    std::lock_guard lock(mutex);
    return started;
  }
  void hold_operation(std::string type = "restore") {
    state::OperationStatus busy;
    busy.operation_type = std::move(type);
    // Any current operation makes the busy checks answer 409 until the test sets it back to none.
    app->set_current_operation(busy);
  }
  // A plan with a cloud set of the simulator.
  std::string linked_plan(std::string_view name) {
    const std::string id = create(name);
    // The cloud set exists only in the simulator; linking writes its id into the stored plan
    // rather than going through a route.
    const std::string remote = cloud.add_set("k", std::string(name));
    app->change_backup_set(id, [&](BackupSetData& p) { p.remote_backup_set_id = remote; });
    return id;
  }
};

TEST_F(PlanRoutes, CreateListAndTheSavedRegistry) {
  sign_in();
  EXPECT_EQ(call("GET", "/api/backup-sets").body, "[]");
  const std::string path = folder("Docs");
  // The name is trimmed and the asked interval of 3 is replaced by 10, as the exact body below
  // shows.
  const auto created = call("POST", "/api/backup-sets", body_of(" Docs ", path, "continuous", R"("schedule_interval_minutes":3,)"));
  ASSERT_EQ(created.status, 201u);
  EXPECT_EQ(header_of(created, "content-type"), "application/json");
  const std::string id = id_of(created.body);
  // 36 characters, the length of a hyphenated UUID string.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(created.body, fmt::format(R"({{"id":"{}","name":"Docs","paths":["{}"],"exclude_patterns":["*.tmp"],)"
                                      R"("schedule_type":"continuous","schedule_interval_minutes":10,)"
                                      R"("run_missed_schedule":false,"retention_days":30,"last_backup":null,)"
                                      R"("status":"idle","paused":false,"total_size":0,"file_count":0,)"
                                      R"("is_org_mandated":false}})",
                                      id, path));
  const std::string other = create("Docs");
  EXPECT_NE(other, id);
  const auto list = call("GET", "/api/backup-sets");
  EXPECT_EQ(list.status, 200u);
  // The list keeps creation order and its first entry is byte for byte the body the create
  // answered.
  EXPECT_TRUE(list.body.starts_with("[" + created.body + ",{\"id\":\"" + other));

  const auto saved = store::load_backup_sets(config, profile_key());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 2u);
  EXPECT_EQ((*saved)[0].id, id);
  const auto newest = activities();
  ASSERT_EQ(newest.size(), 2u);
  // The older creation sits at index 1 since activities come newest first; params carry the plan
  // name under "plan".
  EXPECT_EQ(newest[1].activity_type, "backup_set_created");
  EXPECT_EQ(newest[1].message, "Backup set created: Docs");
  EXPECT_EQ(newest[1].backup_set_name, "Docs");
  EXPECT_EQ(newest[1].params, (std::map<std::string, std::string>{{"plan", "Docs"}}));
}

TEST_F(PlanRoutes, CreateAndChangeRefusals) {
  const std::string path = folder("Docs");
  const std::string invalid = body_of("", path);
  // Signed out: validation first, then 401.
  EXPECT_EQ(call("POST", "/api/backup-sets", invalid).body, R"({"error":"Backup set name is required"})");
  auto refused = call("POST", "/api/backup-sets", body_of("Docs", path));
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.body, R"({"error":"subscriber_not_verified"})");
  EXPECT_EQ(call("PUT", "/api/backup-sets/x", invalid).status, 401u);

  sign_in();
  // Once signed in, a change is validated before its id is looked up: an invalid body on an
  // unknown id is 400, a valid one 404.
  EXPECT_EQ(call("PUT", "/api/backup-sets/nope", invalid).status, 400u);
  refused = call("PUT", "/api/backup-sets/nope", body_of("Docs", path));
  EXPECT_EQ(refused.status, 404u);
  EXPECT_EQ(refused.body, R"({"error":"Backup set not found"})");

  hold_operation();
  // The held operation is checked before the lookup, so an unknown id gets 409, yet creating a
  // plan is still allowed.
  refused = call("PUT", "/api/backup-sets/nope", body_of("Docs", path));
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(refused.body, R"({"code":"operation_busy","error":"operation_in_progress"})");
  EXPECT_EQ(call("POST", "/api/backup-sets", body_of("Docs", path)).status, 201u);

  // A save that fails answers 500 and leaves the saved plans in memory.
  app->set_current_operation(std::nullopt);
  // A directory inside the previous-copy path makes the registry save fail; the refused plan is
  // not kept in memory, leaving only the plan created under the held operation.
  fs::create_directories(profile_path() / "backup_sets.json.previous" / "in-the-way");
  refused = call("POST", "/api/backup-sets", body_of("Other", path));
  EXPECT_EQ(refused.status, 500u);
  EXPECT_TRUE(refused.body.starts_with(R"({"error":")"));
  EXPECT_EQ(app->backup_sets_copy().size(), 1u);
}

TEST_F(PlanRoutes, ChangeWritesOnlyTheEditableFields) {
  sign_in();
  const std::string id = create("Docs", "daily", R"("schedule_time":"07:05",)");
  // Sets state the change route must not touch, to show it writes only the fields a user can edit.
  app->change_backup_set(id, [](BackupSetData& p) {
    p.status = "error";
    p.paused = true;
    p.remote_backup_set_id = "r";
    p.last_scheduled_run_at = "2026-01-01T00:00:00+00:00";
    p.org_policy_retention = core::api::RetentionPolicy{1, 2, 3};
  });
  const std::string path = folder("Photos");
  auto answer = call("PUT", "/api/backup-sets/" + id, body_of("Photos", path, "daily", R"("schedule_time":"08:00",)"));
  ASSERT_EQ(answer.status, 200u) << answer.body;
  BackupSetData plan = stored(id);
  EXPECT_EQ(plan.name, "Photos");
  EXPECT_EQ(plan.paths, std::vector<std::string>{path});
  EXPECT_EQ(plan.schedule_time, "08:00");
  EXPECT_EQ(plan.status, "error");
  EXPECT_TRUE(plan.paused);
  EXPECT_EQ(plan.remote_backup_set_id, "r");
  EXPECT_EQ(plan.last_scheduled_run_at, "2026-01-01T00:00:00+00:00");
  // Retention stayed at 30, so the policy's retention is kept and not marked overridden.
  EXPECT_FALSE(plan.org_policy_retention_overridden);  // same retention
  EXPECT_TRUE(plan.org_policy_retention);
  EXPECT_EQ(activities().at(0).message, "Backup set updated: Photos");

  // A manual type sent with a time and run-missed drops both on save and leaves the time out of
  // the answer; retention 31 marks the policy retention overridden and clears it.
  answer = call("PUT", "/api/backup-sets/" + id,
                R"({"name":"Photos","paths":[")" + path +
                    R"("],"exclude_patterns":[],"schedule_type":"manual","schedule_time":"08:00","run_missed_schedule":true,"retention_days":31})");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  plan = stored(id);
  EXPECT_FALSE(plan.schedule_time);
  EXPECT_FALSE(plan.schedule_interval_minutes);
  EXPECT_FALSE(plan.run_missed_schedule);
  EXPECT_TRUE(plan.org_policy_retention_overridden);
  EXPECT_FALSE(plan.org_policy_retention);
  EXPECT_EQ(answer.body.find("schedule_time"), std::string::npos);
}

TEST_F(PlanRoutes, MandatedPlansChangeOnlyScheduleAndRetention) {
  sign_in();
  const std::string id = create("Policy", "continuous");
  const std::string far = "/nowhere/on/this/computer";
  // A path that does not exist and an interval of 42 that a continuous plan would otherwise not
  // keep show what a mandated plan holds on to.
  app->change_backup_set(id, [&](BackupSetData& p) {
    p.is_org_mandated = true;
    p.paths = {far};
    p.exclude_patterns = {};
    p.schedule_interval_minutes = 42;
  });
  const std::string same = R"({"name":"Policy","paths":[")" + far +
                           R"("],"exclude_patterns":[],"schedule_type":"continuous","run_missed_schedule":false,"retention_days":90})";
  // The same fields with only retention changed pass: the missing path is not refused, the
  // interval stays 42 and the new retention counts as an override.
  auto answer = call("PUT", "/api/backup-sets/" + id, same);
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(stored(id).schedule_interval_minutes, 42u);
  EXPECT_EQ(stored(id).paths, std::vector<std::string>{far});
  EXPECT_TRUE(stored(id).org_policy_retention_overridden);

  std::string renamed = same;
  // Replaces the first "Policy", which is the name, giving "Policy ", which differs from the
  // stored name before trimming.
  renamed.replace(renamed.find("Policy"), 6, "Policy ");
  answer = call("PUT", "/api/backup-sets/" + id, renamed);
  EXPECT_EQ(answer.status, 423u);
  EXPECT_EQ(answer.body, R"({"error":"org_mandated"})");
  // A stored name that validation would trim passes the first check but not
  // the one made when the change is applied.
  app->change_backup_set(id, [](BackupSetData& p) { p.name = "Policy "; });
  // Now the raw name matches the stored one but the trimmed name does not, and this later check
  // answers 423 with a message as well.
  answer = call("PUT", "/api/backup-sets/" + id, renamed);
  EXPECT_EQ(answer.status, 423u);
  EXPECT_EQ(answer.body, R"({"error":"org_mandated","message":"Tento backup set je nastavený administrátorom )"
                         R"(organizácie. Zmeniť sa dajú len rozvrh a retencia."})");
  // Retention 90 from the first change survives both refusals.
  EXPECT_EQ(stored(id).retention_days, 90u);
  EXPECT_EQ(call("POST", "/api/backup-sets/" + id + "/pause").status, 423u);
  EXPECT_EQ(call("POST", "/api/backup-sets/" + id + "/resume").status, 423u);
  EXPECT_EQ(call("DELETE", "/api/backup-sets/" + id).status, 423u);
  EXPECT_FALSE(stored(id).paused);
}

TEST_F(PlanRoutes, RunRefusalsAndStarts) {
  sign_in();
  const std::string id = create("Docs");
  EXPECT_EQ(call("POST", "/api/backup-sets/nope/run").status, 404u);
  std::string upper = id;
  // Ids are matched exactly; the upper-case copy is only tried when it differs, as it would not
  // for an id with no letters.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (upper != id) {
    EXPECT_EQ(call("POST", "/api/backup-sets/" + upper + "/run").status, 404u);
  }

  const std::string empty = create("Empty");
  app->change_backup_set(empty, [](BackupSetData& p) { p.paths.clear(); });
  const std::string retiring = create("Retiring");
  app->change_backup_set(retiring, [](BackupSetData& p) { p.status = "retiring"; });
  // A plan with no paths or one being retired is refused with 400 and an empty body.
  for (const auto& refused : {empty, retiring}) {
    const auto answer = call("POST", "/api/backup-sets/" + refused + "/run");
    EXPECT_EQ(answer.status, 400u);
    EXPECT_EQ(answer.body, "");
  }

  // Neither pausing nor needing the recovery key stops a run asked for by hand.
  app->change_backup_set(id, [](BackupSetData& p) {
    p.paused = true;
    p.status = "needs_recovery_key";
  });
  auto answer = call("POST", "/api/backup-sets/" + id + "/run");
  EXPECT_EQ(answer.status, 202u);
  EXPECT_EQ(answer.body, R"({"success":true,"message":"Backup started"})");
  EXPECT_EQ(runs(), std::vector<std::string>{id});
  // Admission stamps last_scheduled_run_at with the fixture clock's current time and puts the
  // plan's name on the current operation.
  EXPECT_EQ(stored(id).last_scheduled_run_at, state::rfc3339_utc(clock.wall_now()));
  EXPECT_EQ(app->current_operation()->backup_set_name, "Docs");

  // The recorded run still holds the slot, so a second run is busy.
  answer = call("POST", "/api/backup-sets/" + id + "/run");
  EXPECT_EQ(answer.status, 409u);
  EXPECT_EQ(answer.body, R"({"code":"operation_busy"})");

  app->set_current_operation(std::nullopt);
  // Clearing verified after freeing the slot gives a 409 with an empty body, unlike the busy
  // answer, and no run is recorded.
  app->fields().verified = false;
  answer = call("POST", "/api/backup-sets/" + id + "/run");
  EXPECT_EQ(answer.status, 409u);
  EXPECT_EQ(answer.body, "");
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(PlanRoutes, RunAllQueuesRunnablePlans) {
  sign_in();
  // With no plans at all there is nothing to queue, so 400.
  EXPECT_EQ(call("POST", "/api/backup-sets/run-all").status, 400u);
  const std::string a = create("A");
  const std::string b = create("B");
  const std::string c = create("C");
  // needs_recovery_key keeps C out of run-all, though a single run of such a plan was allowed
  // above.
  app->change_backup_set(c, [](BackupSetData& p) { p.status = "needs_recovery_key"; });

  hold_operation();
  // With an operation held, the two runnable plans are queued instead of started, the first
  // created first.
  auto answer = call("POST", "/api/backup-sets/run-all");
  EXPECT_EQ(answer.status, 202u);
  EXPECT_EQ(answer.body, R"({"queued":2})");
  EXPECT_TRUE(runs().empty());
  EXPECT_EQ(app->next_queued_run(profile_key()), a);

  // No runnable plan: 400, and the queue keeps what it held.
  app->change_backup_set(a, [](BackupSetData& p) { p.status = "running"; });
  app->change_backup_set(b, [](BackupSetData& p) { p.paths.clear(); });
  EXPECT_EQ(call("POST", "/api/backup-sets/run-all").status, 400u);
  EXPECT_EQ(app->next_queued_run(profile_key()), a);

  app->change_backup_set(a, [](BackupSetData& p) { p.status = "idle"; });
  app->set_current_operation(std::nullopt);
  app->fields().verified = false;
  answer = call("POST", "/api/backup-sets/run-all");
  EXPECT_EQ(answer.status, 409u);
  EXPECT_EQ(answer.body, "");
  // After the unverified refusal the queue is empty.
  EXPECT_FALSE(app->next_queued_run(profile_key()));
}

TEST_F(PlanRoutes, PauseAndResumeTellTheCloudAtBestEffort) {
  EXPECT_EQ(call("POST", "/api/backup-sets/x/pause").status, 401u);
  sign_in();
  EXPECT_EQ(call("POST", "/api/backup-sets/x/pause").status, 404u);
  const std::string local = create("Local");
  // A plan with no cloud set is paused locally only, with 204 and no request to the cloud.
  EXPECT_EQ(call("POST", "/api/backup-sets/" + local + "/pause").status, 204u);
  EXPECT_TRUE(stored(local).paused);
  EXPECT_TRUE(cloud_calls("/backup-sets/:set_id").empty());
  EXPECT_EQ(activities().at(0).activity_type, "backup_set_paused");
  EXPECT_EQ(activities().at(0).message, "Automatic backups paused for Local");

  const std::string linked = linked_plan("Linked");
  EXPECT_EQ(call("POST", "/api/backup-sets/" + linked + "/pause").status, 204u);
  // Pausing twice sends the cloud update twice; the second is not skipped.
  EXPECT_EQ(call("POST", "/api/backup-sets/" + linked + "/pause").status, 204u);
  // The cloud fails the resume, yet the route still answers 204 and unpauses the plan locally.
  cloud.sim->add_fault(ScriptedFault::answer("PATCH", "/backup-sets/:set_id", 500, "down"));
  EXPECT_EQ(call("POST", "/api/backup-sets/" + linked + "/resume").status, 204u);
  EXPECT_FALSE(stored(linked).paused);
  EXPECT_EQ(cloud_calls("/backup-sets/:set_id"),
            (std::vector<std::string>{R"(PATCH {"status":"paused"})", R"(PATCH {"status":"paused"})",
                                      R"(PATCH {"status":"active"})"}));
  EXPECT_EQ(activities().at(0).message, "Automatic backups resumed for Linked");
  EXPECT_EQ(activities().at(1).activity_type, "backup_set_paused");
  // The resume reaches the saved registry, not only memory.
  EXPECT_EQ(store::load_backup_sets(config, profile_key())->back().paused, false);
}

TEST_F(PlanRoutes, DeleteRefusalsInTheirOrder) {
  // Sign-in is checked before the id is looked up.
  EXPECT_EQ(call("DELETE", "/api/backup-sets/unknown").status, 401u);
  sign_in();
  const std::string id = create("Docs");
  // A bad remote word or a repeated key is refused before the busy and lookup checks.
  EXPECT_EQ(call("DELETE", "/api/backup-sets/" + id + "?remote=False").status, 400u);
  EXPECT_EQ(call("DELETE", "/api/backup-sets/" + id + "?remote=true&remote=false").status, 400u);
  hold_operation();
  // Busy comes before the lookup, so even an unknown id gets 409.
  auto answer = call("DELETE", "/api/backup-sets/unknown");
  EXPECT_EQ(answer.status, 409u);
  EXPECT_EQ(answer.body, R"({"code":"operation_busy"})");
  app->set_current_operation(std::nullopt);
  EXPECT_EQ(call("DELETE", "/api/backup-sets/unknown").status, 404u);
}

TEST_F(PlanRoutes, DeleteFollowsTheCloudsAnswer) {
  sign_in();
  struct Case {
    const char* what;
    std::optional<ScriptedFault> fault;
    unsigned status;
    std::string body;
    bool removed;
  };
  // A cloud 404 counts as already deleted and the plan is removed; 409 and 402 are passed on with
  // a code, a 500 becomes 502 with an empty body, and only a removal writes an activity.
  const std::vector<Case> cases = {
      {"deleted", std::nullopt, 204, "", true},
      {"already gone", ScriptedFault::answer("DELETE", "/backup-sets/:set_id", 404, "gone"), 204, "", true},
      {"protected", ScriptedFault::answer("DELETE", "/backup-sets/:set_id", 409, "x"), 409,
       R"({"code":"snapshots_protected"})", false},
      {"no subscription", ScriptedFault::answer("DELETE", "/backup-sets/:set_id", 402, "x"), 402,
       R"({"code":"subscription_required"})", false},
      {"server error", ScriptedFault::answer("DELETE", "/backup-sets/:set_id", 500, "x"), 502, "", false},
  };
  // Each case uses a fresh linked plan named after it, and faults are cleared right after the call
  // so none reaches the next case.
  for (const auto& c : cases) {
    const std::string id = linked_plan(c.what);
    const std::size_t before = activities().size();
    if (c.fault) cloud.sim->add_fault(*c.fault);
    const auto answer = call("DELETE", "/api/backup-sets/" + id);
    cloud.sim->clear_faults();
    EXPECT_EQ(answer.status, c.status) << c.what;
    EXPECT_EQ(answer.body, c.body) << c.what;
    EXPECT_EQ(app->backup_set(id).has_value(), !c.removed) << c.what;
    EXPECT_EQ(activities().size(), before + (c.removed ? 1 : 0)) << c.what;
    if (c.removed) {
      EXPECT_EQ(activities().at(0).activity_type, "backup_set_deleted");
      EXPECT_EQ(activities().at(0).message, std::string("Backup set deleted: ") + c.what);
    }
  }
}

TEST_F(PlanRoutes, LocalDeleteKeepsTheCloudSetAndLeavesNoLocalTrace) {
  sign_in();
  const std::string id = linked_plan("Docs");
  const std::string remote = *stored(id).remote_backup_set_id;
  // Two plans with one id (a damaged registry) go together.
  app->append_backup_set(stored(id));
  const fs::path snapshots = profile_path() / "snapshots" / id / "snap-1";
  fs::create_directories(snapshots);
  std::ofstream(snapshots / "meta.json") << "{}";
  const auto journal = backup::pending_backups_dir(*app);
  ASSERT_TRUE(journal);
  {
    // held is released when the block ends, before the route runs; the journal files it wrote stay
    // behind for the delete to remove, as the checks below expect.
    auto held = core::journal::acquire_journal_lock(*journal, remote);
    ASSERT_TRUE(held);
    ASSERT_TRUE(core::journal::write_pending_journal(*held));
  }
  // Clears what sign-in and linking sent, so the check below sees only requests made by the
  // delete.
  cloud.sim->clear_requests();

  const auto answer = call("DELETE", "/api/backup-sets/" + id + "?remote=false");
  EXPECT_EQ(answer.status, 204u);
  EXPECT_FALSE(app->backup_set(id));
  EXPECT_TRUE(cloud.sim->requests().empty());
  EXPECT_FALSE(fs::exists(profile_path() / "snapshots" / id));
  // Journal files are named by the SHA-256 hex of the remote set id.
  const std::string key = core::crypto::sha256_hex(remote);
  EXPECT_FALSE(fs::exists(*journal / (key + ".lock")));
  EXPECT_FALSE(fs::exists(*journal / (key + ".pending")));
  EXPECT_EQ(activities().at(0).activity_type, "backup_set_removed_locally");
  EXPECT_EQ(activities().at(0).message, "Backup set removed from this device (snapshots kept on server): Docs");
  // Both copies with this id are gone from the saved registry.
  EXPECT_TRUE(store::load_backup_sets(config, profile_key())->empty());

  // A plan without a cloud set deleted with remote true sends nothing.
  const std::string plain = create("Plain");
  EXPECT_EQ(call("DELETE", "/api/backup-sets/" + plain + "?remote=true").status, 204u);
  EXPECT_TRUE(cloud.sim->requests().empty());
  EXPECT_EQ(activities().at(0).activity_type, "backup_set_deleted");

  // A plan whose last run completed leaves only its lock file; that goes too.
  const std::string finished = linked_plan("Finished");
  const std::string finished_key = core::crypto::sha256_hex(*stored(finished).remote_backup_set_id);
  // The lock handle is a temporary released at once, but its .lock file remains on disk with no
  // .pending beside it.
  ASSERT_TRUE(core::journal::acquire_journal_lock(*journal, *stored(finished).remote_backup_set_id));
  ASSERT_TRUE(fs::exists(*journal / (finished_key + ".lock")));
  ASSERT_FALSE(fs::exists(*journal / (finished_key + ".pending")));
  EXPECT_EQ(call("DELETE", "/api/backup-sets/" + finished + "?remote=false").status, 204u);
  EXPECT_FALSE(fs::exists(*journal / (finished_key + ".lock")));
}

}  // namespace
}  // namespace ormavel::daemon::plans
