/*
 * Tests fetch_tray_snapshot, which reads the daemon's status and, only for a signed-in user with
 * no reauthentication or state error, its plan list, condensing both into a TraySnapshot. It also
 * tests tray_backup_now and TrayBackupRunner, which post a run-all request and log one line per
 * outcome. Each test scripts a FakeDaemon and builds a DaemonState whose candidates list holds
 * only the fake's base. Failures come back as the error text of the failed request, or as a plain
 * message when no daemon state is given. The fake answers /api/status even when unscripted, and
 * its recorded calls here hold only the plan-list and run-all requests.
 */
#include "tray/tray_snapshot.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_daemon.h"
#include "tray/tray_backup_now.h"

namespace ormavel::ui {
namespace {

using ::testing::ElementsAre;
using testing::FakeDaemon;
using testing::Scripted;

// Builds a /api/status body; state_error and operation are inserted as raw JSON, so callers pass
// "null", a quoted string or an object literal.
std::string status_body(bool connected, bool authenticated, bool reauth, const char* state_error,
                        const char* operation = "null") {
  return fmt::format(R"({{"connected":{},"authenticated":{},"last_backup":null,"current_operation":{},)"
                     R"("quota_used":0,"quota_total":0,"user":null,"organization":null,"reauth_required":{},)"
                     R"("state_error":{}}})",
                     connected, authenticated, operation, reauth, state_error);
}

// Builds one plan; {0} fills both the id and the status, so plans with different statuses get
// different ids. The "extra" field is not part of the snapshot, and the condense test still
// parses, so unknown fields are tolerated.
std::string plan(const char* status, bool paused) {
  return fmt::format(R"({{"id":"p-{0}","name":"Plan","paths":["/home"],"exclude_patterns":[],"schedule_type":"manual",)"
                     R"("run_missed_schedule":false,"retention_days":30,"last_backup":null,"status":"{0}",)"
                     R"("paused":{1},"total_size":0,"file_count":0,"is_org_mandated":false,"extra":1}})",
                     status, paused);
}

// Any non-null current_operation makes the snapshot's operation_running true, as the condense test
// expects.
constexpr const char* kRunningOperation =
    R"({"operation_type":"backup","backup_set_name":"Documents","progress":0.5,"current_file":null,)"
    R"("files_processed":1,"files_total":2,"bytes_processed":3,"bytes_total":4,"speed_mbps":1.0,"eta_seconds":null})";

struct SnapshotRig {
  SnapshotRig() : daemon(fake.base(), "t0ken") {
    daemon.candidates = [](std::string_view base) { return std::vector<std::string>{std::string(base)}; };
  }
  FakeDaemon fake;
  DaemonState daemon;
};

// Only the last case passes all three gates (authenticated, no reauth_required, null state_error),
// so only it triggers the plan request.
TEST(FetchTraySnapshot, AsksForPlansOnlyForASignedInUserWithoutPendingSignIn) {
  struct Case {
    const char* name;
    std::string status;
    bool asks_for_plans;
  } cases[] = {
      {"signed out", status_body(false, false, false, "null"), false},
      {"connected, not signed in", status_body(true, false, false, "null"), false},
      {"reauthentication", status_body(true, true, true, "null"), false},
      {"state error", status_body(true, true, false, R"("backup_sets.json is damaged")"), false},
      {"signed in", status_body(true, true, false, "null"), true},
  };
  for (const Case& c : cases) {
    // A fresh rig per case keeps the recorded calls from adding up across cases.
    SnapshotRig rig;
    rig.fake.script("GET /api/status", Scripted{200, c.status});
    rig.fake.script("GET /api/backup-sets", Scripted{200, "[" + plan("idle", false) + "]"});
    auto snapshot = fetch_tray_snapshot(&rig.daemon, false);
    ASSERT_TRUE(snapshot) << c.name << ": " << snapshot.error();
    // The status request is not among the recorded calls, so 1 means exactly the plan list was
    // fetched.
    EXPECT_EQ(rig.fake.calls().size(), c.asks_for_plans ? 1u : 0u) << c.name;
    EXPECT_EQ(snapshot->backup_sets.size(), c.asks_for_plans ? 1u : 0u) << c.name;
    EXPECT_TRUE(snapshot->daemon_reachable);
    EXPECT_FALSE(snapshot->starting);
    EXPECT_FALSE(snapshot->online) << "the probe's verdict is passed through";
  }
}

// Plan statuses are kept exactly as sent, case included, together with the paused flag; nothing
// else from a plan reaches the snapshot.
TEST(FetchTraySnapshot, CondensesStatusAndPlans) {
  SnapshotRig rig;
  rig.fake.script("GET /api/status", Scripted{200, status_body(true, true, false, "null", kRunningOperation)});
  rig.fake.script("GET /api/backup-sets",
                  Scripted{200, "[" + plan("Error", false) + "," + plan("error", true) + "," + plan("running", false) + "]"});
  // Passing true shows that online is copied from the argument rather than derived from the
  // status.
  auto snapshot = fetch_tray_snapshot(&rig.daemon, true);
  ASSERT_TRUE(snapshot) << snapshot.error();
  TraySnapshot expected;
  expected.backup_sets = {{"Error", false}, {"error", true}, {"running", false}};
  expected.daemon_reachable = expected.connected = expected.online = expected.authenticated = true;
  expected.operation_running = true;
  EXPECT_EQ(*snapshot, expected);
  auto calls = rig.fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  // Each daemon request carries the UI token given to DaemonState.
  EXPECT_EQ(calls[0].header("x-ormavel-ui-token"), "t0ken");
}

TEST(FetchTraySnapshot, FailsWithTheTextOfTheFirstFailedRequest) {
  {
    // An update being installed: the status answers, the plan list does not.
    SnapshotRig rig;
    rig.fake.script("GET /api/backup-sets", Scripted{503, ""});
    auto snapshot = fetch_tray_snapshot(&rig.daemon, true);
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error(), R"({"code":"request_failed","message":"","status":503})");
  }
  {
    SnapshotRig rig;
    // A plan with only an id fails to parse, and the error keeps the parser's message after the
    // fixed prefix.
    rig.fake.script("GET /api/backup-sets", Scripted{200, R"([{"id":"p"}])"});
    auto snapshot = fetch_tray_snapshot(&rig.daemon, true);
    ASSERT_FALSE(snapshot);
    EXPECT_THAT(snapshot.error(), ::testing::StartsWith("Failed to parse response: "));
  }
  {
    // A wrong token with the daemon's base remembered: the 401 itself.
    SnapshotRig rig;
    rig.fake.script("GET /api/status", Scripted{401, ""});
    rig.daemon.set_active_base(rig.fake.base());
    auto snapshot = fetch_tray_snapshot(&rig.daemon, true);
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error(), R"({"code":"request_failed","message":"","status":401})");
  }
  {
    // The same without a remembered base: no candidate passes the probe.
    SnapshotRig rig;
    rig.fake.script("GET /api/status", Scripted{401, ""});
    auto snapshot = fetch_tray_snapshot(&rig.daemon, true);
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error(), R"({"code":"connection_failed"})");
  }
  // Without a DaemonState there is no request at all and the error is plain text, not JSON.
  auto unmanaged = fetch_tray_snapshot(nullptr, true);
  ASSERT_FALSE(unmanaged);
  EXPECT_EQ(unmanaged.error(), "daemon state unavailable");
}

// Every outcome, success or any failure, produces exactly one log line and nothing is thrown.
TEST(TrayBackupNow, LogsTheOutcomeOfRunAll) {
  struct Case {
    const char* name;
    std::optional<Scripted> answer;  // none: no daemon at all
    const char* line;
  } cases[] = {
      {"started", Scripted{202, R"({"queued":2})"}, "Tray backup started successfully"},
      {"nothing can run", Scripted{400, ""}, R"(Tray backup failed: {"code":"request_failed","message":"","status":400})"},
      {"refused", Scripted{409, ""}, R"(Tray backup failed: {"code":"request_failed","message":"","status":409})"},
      {"daemon down", std::nullopt, R"(Tray backup failed: {"code":"connection_failed"})"},
  };
  for (const Case& c : cases) {
    FakeDaemon fake;
    // With no scripted answer, the base points at a closed local port, so the connection itself
    // fails.
    const std::string base = c.answer ? fake.base() : fmt::format("http://127.0.0.1:{}", test_http::closed_port());
    DaemonState daemon(base, "t0ken");
    daemon.candidates = [](std::string_view b) { return std::vector<std::string>{std::string(b)}; };
    if (c.answer) fake.script("POST /api/backup-sets/run-all", *c.answer);
    std::vector<std::string> log;
    tray_backup_now(&daemon, [&](std::string_view line) { log.emplace_back(line); });
    EXPECT_THAT(log, ElementsAre(c.line)) << c.name;
    if (c.answer) {
      auto calls = fake.calls();
      ASSERT_EQ(calls.size(), 1u) << c.name;
      // run-all is posted with an empty body; it takes no plan selection.
      EXPECT_EQ(calls[0].body, "") << c.name;
    }
  }
  std::vector<std::string> log;
  tray_backup_now(nullptr, [&](std::string_view line) { log.emplace_back(line); });
  EXPECT_THAT(log, ElementsAre("Tray backup failed: daemon state unavailable"));
}

// Two start() calls send two separate requests rather than merging into one.
TEST(TrayBackupRunner, EveryClickSendsItsOwnRequest) {
  FakeDaemon fake;
  fake.script("POST /api/backup-sets/run-all", Scripted{202, R"({"queued":1})"});
  DaemonState daemon(fake.base(), "t0ken");
  daemon.candidates = [](std::string_view b) { return std::vector<std::string>{std::string(b)}; };
  // The log callback may run on the runner's threads, so appends are serialized with this mutex.
  std::mutex mutex;
  std::vector<std::string> log;
  {
    TrayBackupRunner runner(&daemon, [&](std::string_view line) {
      std::lock_guard lock(mutex);
      log.emplace_back(line);
    });
    runner.start();
    runner.start();
  }  // waits for both
  EXPECT_THAT(log, ElementsAre("Tray backup started successfully", "Tray backup started successfully"));
  EXPECT_EQ(fake.calls().size(), 2u);
}

}  // namespace
}  // namespace ormavel::ui
