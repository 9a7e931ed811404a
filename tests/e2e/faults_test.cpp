// Faults of the service during a run, scripted through the simulator's
// control API: each run ends as it must, the next run completes, and no
// restore point is left half-written.
#include <csignal>

#include "e2e_support.h"

namespace e2e {
namespace {

struct FaultCase {
  const char* name;
  const char* fault;  // the body of POST /_sim/faults
  const char* activity;
  const char* plan_status;
  // Calls of the chunk-plan route the run made, 0: not checked.
  std::size_t chunk_plans = 0;
};

constexpr FaultCase kFaults[] = {
    {"storage answers 500", R"({"method":"PUT","route":"/storage/chunks/:chunk_id","status":500,"times":0})",
     "backup_failed", "error"},
    {"a 429 storm the retries outlast",
     R"({"route":"/snapshots/:snapshot_id/chunks/plan","status":429,"retry_after":0,"times":6})",
     "backup_completed", "idle", 7},
    {"a 429 storm beyond the retries",
     R"({"route":"/snapshots/:snapshot_id/chunks/plan","status":429,"retry_after":0,"times":0})",
     "backup_failed", "error", 7},
    {"storage resets mid-answer once, tried again",
     R"({"kind":"reset","method":"PUT","route":"/storage/chunks/:chunk_id","after_body_bytes":8,"on_call":2})",
     "backup_completed", "idle"},
    {"storage resets beyond the retries",
     R"({"kind":"reset","method":"PUT","route":"/storage/chunks/:chunk_id","after_body_bytes":8,"times":0})",
     "backup_failed", "error"},
    {"a storage 503 with Retry-After, tried again",
     R"({"method":"PUT","route":"/storage/chunks/:chunk_id","status":503,"retry_after":1})", "backup_completed",
     "idle"},
    {"two storage 500s, tried again",
     R"({"method":"PUT","route":"/storage/chunks/:chunk_id","status":500,"times":2})", "backup_completed", "idle"},
    {"the manifest's answer breaks off",
     R"({"kind":"reset","route":"/snapshots/:snapshot_id/manifest","after_body_bytes":8})", "backup_failed",
     "error"},
};

// Waits until the simulator's control API answers again.
bool wait_until_online(const TwoPrograms& p) {
  http::Request request;
  request.url = p.api_url.substr(0, p.api_url.find("/api/v1")) + "/_sim/requests";
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    if (auto answer = p.client.send(request); answer && answer->status == 200) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class EndToEndFaults : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    put_file(folder / "base.bin", filler(300'000, 1), 1'600'000'000);
    plan = create_plan(p, folder);
    ASSERT_FALSE(plan.empty());
    ASSERT_EQ(run_to_end(p, plan), "backup_completed");
  }

  // A new file, so that the next run has chunks to upload.
  void add_file(std::size_t size = 300'000) {
    put_file(folder / fmt::format("new-{}.bin", files_), filler(size, 100 + files_), 1'600'000'000 + files_);
    ++files_;
  }

  void expect_run_ends(const char* activity) {
    EXPECT_TRUE(wait_until_idle(p));
    EXPECT_EQ(newest_activity(p), activity) << json::to_text(json::Value(activities(p, 5)));
  }

  // No restore point is left open, nor a run journal that would reopen one.
  void expect_points_settled() {
    for (const auto& point : restore_points(p, plan)) {
      EXPECT_TRUE(point.status == "completed" || point.status == "skipped" || point.status == "failed")
          << point.id << " " << point.status;
    }
    for (const auto& entry : fs::recursive_directory_iterator(p.dir / "data")) {
      EXPECT_NE(entry.path().extension(), ".pending") << entry.path();
    }
  }

  // After the fault is gone: the next run completes, no point is left open,
  // and the newest point restores the folder as it is.
  void expect_next_run_completes() {
    add_file();
    EXPECT_EQ(run_to_end(p, plan), "backup_completed") << json::to_text(json::Value(activities(p, 5)));
    EXPECT_EQ(text(plan_view(p, plan), "status"), "idle");
    expect_points_settled();
    const auto points = restore_points(p, plan);
    const fs::path target = p.dir / fmt::format("restored-{}", restores_++);
    ASSERT_FALSE(points.empty());
    EXPECT_EQ(restore(p, points.front().id, "/Folder", target), "restore_completed");
    EXPECT_EQ(capture(target / "Folder"), capture(folder));
  }

  fs::path folder = p.dir / "Folder";
  std::string plan;
  int files_ = 0;
  int restores_ = 0;
};

TEST_F(EndToEndFaults, EachFaultEndsTheRunAsItMust) {
  for (const FaultCase& c : kFaults) {
    SCOPED_TRACE(c.name);
    add_file();
    ASSERT_EQ(p.control("DELETE", "requests", {}).status, 204);
    ASSERT_EQ(p.control("faults", c.fault).status, 204);
    EXPECT_EQ(run_to_end(p, plan), c.activity) << json::to_text(json::Value(activities(p, 5)));
    EXPECT_EQ(text(plan_view(p, plan), "status"), c.plan_status);
    // A failure ends the run once; the run is not started over.
    std::size_t failures = 0;
    for (const json::Value& a : activities(p, 10)) {
      if (text(a, "activity_type") == "backup_started") break;
      failures += text(a, "activity_type") == "backup_failed";
    }
    EXPECT_EQ(failures, std::string_view(c.activity) == "backup_failed" ? 1u : 0u);
    if (c.chunk_plans != 0) {
      EXPECT_EQ(count(requests(p), "POST", kChunkPlanRoute), c.chunk_plans);
    }
    ASSERT_EQ(p.control("DELETE", "faults", {}).status, 204);
    expect_points_settled();
    expect_next_run_completes();
  }
}

// The service goes away while a chunk is on its way: the run waits for the
// connection instead of failing, and the run after the service is back
// settles the point it left open. The one chunk of a small file is the only
// transfer, so the run's next call is the first to find the service gone
// (a transfer cut off in the middle is a failure, not a lost connection).
TEST_F(EndToEndFaults, ServiceGoneMidRunWaitsForTheConnection) {
  add_file(20'000);
  ASSERT_EQ(p.control("faults", R"({"kind":"hold","method":"PUT","route":"/storage/chunks/:chunk_id"})").status, 204);
  start_run(p, plan);
  ASSERT_TRUE(wait_until_held(p));
  const json::Value status = parsed(p.call("GET", "/api/status").body);
  ASSERT_TRUE(status.find("current_operation") && status.find("current_operation")->object()) << json::to_text(status);
  EXPECT_EQ(text(*status.find("current_operation"), "operation_type"), "backup");
  EXPECT_EQ(text(*status.find("current_operation"), "backup_set_name"), "Folder");
  ASSERT_EQ(p.control("offline", {}).status, 204);
  ASSERT_TRUE(wait_until_idle(p));
  const auto recent = activities(p, 5);
  ASSERT_FALSE(recent.empty());
  EXPECT_EQ(text(recent.front(), "activity_type"), "backup_waiting_for_connection")
      << json::to_text(json::Value(recent));
  for (const json::Value& a : recent) EXPECT_NE(text(a, "activity_type"), "backup_failed");
  EXPECT_EQ(text(plan_view(p, plan), "status"), "idle");
  // A run while the service is still gone waits too, and says so only once.
  EXPECT_EQ(run_to_end(p, plan), "backup_waiting_for_connection");
  EXPECT_EQ(json::to_text(json::Value(activities(p, 5))), json::to_text(json::Value(recent)));
  EXPECT_EQ(text(plan_view(p, plan), "status"), "idle");

  p.sim->signal(SIGUSR1);
  ASSERT_TRUE(wait_until_online(p));
  ASSERT_EQ(p.control("DELETE", "faults", {}).status, 204);
  expect_next_run_completes();
  EXPECT_EQ(with_status(restore_points(p, plan), "failed").size(), 1u);
}

// A run long enough for the sign-in and the storage addresses to lapse on
// its way: the held chunk's address has expired when it arrives, and so has
// the token of the calls after it; the run renews both and completes.
TEST_F(EndToEndFaults, SignInAndAddressesLapsingMidRunAreRenewed) {
  add_file();
  ASSERT_EQ(p.control("DELETE", "requests", {}).status, 204);
  ASSERT_EQ(p.control("faults", R"({"kind":"hold","method":"PUT","route":"/storage/chunks/:chunk_id"})").status, 204);
  start_run(p, plan);
  ASSERT_TRUE(wait_until_held(p));
  ASSERT_EQ(p.control("clock/advance", R"({"seconds":7200})").status, 204);
  ASSERT_EQ(p.control("faults/release", {}).status, 204);
  expect_run_ends("backup_completed");
  const auto log = requests(p);
  EXPECT_GE(count(log, "POST", "/auth/refresh"), 1u);
  EXPECT_GE(count(log, "POST", kChunkPlanRoute), 2u) << "the expired address was renewed";
  ASSERT_EQ(p.control("DELETE", "faults", {}).status, 204);
  expect_next_run_completes();
}

// The user cancels while a chunk is on its way; a sign-out asked for then is
// refused and asks the run to stop as well.
TEST_F(EndToEndFaults, CancelledRunClosesItsPoint) {
  add_file();
  ASSERT_EQ(p.control("faults", R"({"kind":"hold","method":"PUT","route":"/storage/chunks/:chunk_id"})").status, 204);
  start_run(p, plan);
  ASSERT_TRUE(wait_until_held(p));
  const auto logout = p.call("POST", "/api/auth/logout");
  EXPECT_EQ(logout.status, 409) << logout.body;
  EXPECT_EQ(field(logout.body, "code"), "operation_busy");
  EXPECT_EQ(p.call("POST", "/api/cancel").status, 200);
  ASSERT_EQ(p.control("DELETE", "faults", {}).status, 204);
  expect_run_ends("backup_cancelled");
  EXPECT_EQ(text(plan_view(p, plan), "status"), "idle");
  expect_points_settled();
  EXPECT_EQ(with_status(restore_points(p, plan), "failed").size(), 1u);
  expect_next_run_completes();
}

// A restore whose chunk downloads fail part-way: it ends as failed, and what
// it left in the target are whole files only, no temporary one.
TEST_F(EndToEndFaults, FailedRestoreLeavesOnlyWholeFiles) {
  for (int i = 0; i < 4; ++i) add_file();
  ASSERT_EQ(run_to_end(p, plan), "backup_completed");
  const Tree source = capture(folder);
  ASSERT_EQ(p.control("faults", R"({"method":"GET","route":"/storage/chunks/:chunk_id","status":500,"on_call":12,"times":0})")
                .status,
            204);
  const fs::path target = p.dir / "restored";
  EXPECT_EQ(restore(p, restore_points(p, plan).front().id, "/Folder", target), "restore_failed");
  const Tree left = capture(target / "Folder");
  EXPECT_LT(left.size(), source.size()) << "not every file came back";
  for (const auto& [name, entry] : left) {
    ASSERT_TRUE(source.contains(name)) << name;
    EXPECT_EQ(entry, source.at(name)) << name;
  }
}

}  // namespace
}  // namespace e2e
