// What a user meets who types a request by hand: bad inputs are refused with
// a clear answer and change nothing, refused or failed restores leave no
// folder behind, and a second restore over a read-only file works.
#include <sys/stat.h>

#include "e2e_support.h"

namespace e2e {
namespace {

class EndToEndInputs : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    put_file(folder / "a.txt", "first file", 1'600'000'000);
    put_file(folder / "sub" / "locked.txt", "read-only file", 1'600'003'600);
    ASSERT_EQ(::chmod((folder / "sub" / "locked.txt").c_str(), 0444), 0);
    plan = create_plan(p, folder);
    ASSERT_FALSE(plan.empty());
    ASSERT_EQ(run_to_end(p, plan), "backup_completed");
    const auto points = restore_points(p, plan);
    ASSERT_FALSE(points.empty());
    point = points.front().id;
  }

  // POST /api/restore of `paths` (a JSON array's inside) into `target`.
  http::Response ask_restore(const std::string& snapshot, const std::string& paths, const std::string& target) {
    return p.call("POST", "/api/restore",
                  fmt::format(R"({{"snapshot_id":"{}","paths":[{}],"target_path":"{}"}})", snapshot, paths, target));
  }

  fs::path folder = p.dir / "Folder";
  std::string plan;
  std::string point;
};

TEST_F(EndToEndInputs, RefusedRequestsAnswerClearlyAndLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::string method, path, body;
    unsigned status;
    std::string answer;  // the body, exactly
  };
  const fs::path target = p.dir / "new" / "restored";
  const std::string unknown = "00000000-0000-4000-8000-000000000000";
  const std::vector<Case> cases = {
      // The daemon's working folder holds a "Folder": a relative path must still not reach it.
      {"relative plan path", "POST", "/api/backup-sets",
       R"({"name":"Rel","paths":["Folder"],"exclude_patterns":[],"schedule_type":"manual","retention_days":30})", 400,
       R"({"error":"Backup path must be an absolute path: Folder"})"},
      {"relative restore target", "POST", "/api/restore",
       fmt::format(R"({{"snapshot_id":"{}","paths":["/Folder"],"target_path":"restored"}})", point), 400,
       R"({"success":false,"job_id":"","message":"Target path must be an absolute path",)"
       R"("code":"invalid_restore_destination"})"},
      {"a selection with ..", "POST", "/api/restore",
       fmt::format(R"({{"snapshot_id":"{}","paths":["/Folder/../x"],"target_path":"{}"}})", point, target.string()),
       400, R"({"success":false,"job_id":"","message":"Invalid restore path"})"},
      {"an unknown restore point", "POST", "/api/restore",
       fmt::format(R"({{"snapshot_id":"{}","paths":["/Folder"],"target_path":"{}"}})", unknown, target.string()),
       404, R"({"success":false,"job_id":"","message":"Snapshot not found"})"},
      {"browsing an unknown restore point", "POST", "/api/snapshots/" + unknown + "/browse", R"({"path":"/"})", 404,
       "Restore point or folder not found"},
      {"the restore points of an unknown plan", "GET", "/api/backup-sets/" + unknown + "/snapshots", "", 404,
       "Backup set not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = p.call(c.method, c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.body, c.answer);
    EXPECT_FALSE(fs::exists(p.dir / "new")) << "a refused restore made its target folder";
    EXPECT_FALSE(fs::exists(p.dir / "restored"));
  }
  // Nothing was added by the refused plan.
  const json::Value plans = parsed(p.call("GET", "/api/backup-sets").body);
  ASSERT_TRUE(plans.array());
  EXPECT_EQ(plans.array()->size(), 1u);

  // Admitted, but the path is not in the restore point: the restore fails and takes its empty folder away.
  EXPECT_EQ(ask_restore(point, R"("/Folder/none.txt")", target.string()).status, 202);
  ASSERT_TRUE(wait_until_idle(p));
  EXPECT_EQ(newest_activity(p), "restore_failed");
  EXPECT_FALSE(fs::exists(p.dir / "new"));

  // Refused while a run goes on.
  put_file(folder / "b.txt", "second file", 1'600'007'200);
  ASSERT_EQ(p.control("faults", R"({"kind":"hold","method":"PUT","route":"/storage/chunks/:chunk_id"})").status, 204);
  start_run(p, plan);
  ASSERT_TRUE(wait_until_held(p));
  const auto busy = ask_restore(point, R"("/Folder")", target.string());
  EXPECT_EQ(busy.status, 409) << busy.body;
  EXPECT_EQ(field(busy.body, "code"), "operation_busy");
  EXPECT_FALSE(fs::exists(p.dir / "new"));
  ASSERT_EQ(p.control("DELETE", "faults", {}).status, 204);
  ASSERT_TRUE(wait_until_idle(p));
}

TEST_F(EndToEndInputs, ASecondRestoreReplacesTheReadOnlyFileItBroughtBack) {
  const fs::path target = p.dir / "restored";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(restore(p, point, "/Folder", target), "restore_completed")
        << json::to_text(json::Value(activities(p, 3)));
    EXPECT_EQ(capture(target / "Folder"), capture(folder));
  }
  // The file is read-only again, as it was backed up.
  EXPECT_EQ(stat_of(target / "Folder" / "sub" / "locked.txt").st_mode & 0222, 0u);
}

// A restore that fails on a file names the file.
TEST_F(EndToEndInputs, AFailedFileIsNamedInTheRestoreFailure) {
  const fs::path target = p.dir / "restored";
  // A folder where the file must go.
  fs::create_directories(target / "Folder" / "a.txt" / "in-the-way");
  EXPECT_EQ(restore(p, point, "/Folder/a.txt", target), "restore_failed");
  const auto failed = activities(p, 1);
  ASSERT_FALSE(failed.empty());
  const json::Value* params = failed.front().find("params");
  ASSERT_TRUE(params);
  EXPECT_TRUE(text(*params, "error").starts_with("/Folder/a.txt: ")) << text(*params, "error");
}

TEST_F(EndToEndInputs, PlansDeletedEverywhereAreNotOfferedAsAnotherDevicesPlans) {
  const std::string cloud_id = text(plan_view(p, plan), "remote_backup_set_id");
  const auto deleted = p.call("DELETE", "/api/backup-sets/" + plan + "?remote=true");
  ASSERT_EQ(deleted.status, 204) << deleted.body;
  const auto offered = p.call("GET", "/api/other-device-sets");
  ASSERT_EQ(offered.status, 200) << offered.body;
  ASSERT_FALSE(cloud_id.empty());
  EXPECT_EQ(offered.body.find(cloud_id), std::string::npos) << offered.body;
}

TEST_F(EndToEndInputs, ASignedOutDaemonAnswersWithItsRefusals) {
  ASSERT_EQ(p.call("POST", "/api/auth/logout").status, 200);
  const fs::path target = p.dir / "restored";
  const auto listed = p.call("GET", "/api/backup-sets/" + plan + "/snapshots");
  EXPECT_EQ(listed.status, 401) << listed.body;
  EXPECT_EQ(listed.body, "Not authenticated");
  const auto browsed = p.call("POST", "/api/snapshots/" + point + "/browse", R"({"path":"/"})");
  EXPECT_EQ(browsed.status, 401) << browsed.body;
  const auto restored = ask_restore(point, R"("/Folder")", target.string());
  EXPECT_EQ(restored.status, 409) << restored.body;
  EXPECT_EQ(field(restored.body, "message"), "Sign in before starting an operation");
  EXPECT_FALSE(fs::exists(target));
}

// An unchanged run leaves a "skipped" restore point in the list; browsing or
// restoring it says what it is instead of showing nothing or failing.
TEST_F(EndToEndInputs, ASkippedPointSaysItHoldsNothing) {
  ASSERT_EQ(run_to_end(p, plan), "backup_skipped");
  const auto skipped = with_status(restore_points(p, plan), "skipped");
  ASSERT_EQ(skipped.size(), 1u);
  const std::string says =
      "This restore point holds no files: nothing had changed since the restore point before it, which holds them";
  for (const char* path : {"/", "/Folder"}) {
    SCOPED_TRACE(path);
    const auto browsed = p.call("POST", "/api/snapshots/" + skipped[0] + "/browse", fmt::format(R"({{"path":"{}"}})", path));
    EXPECT_EQ(browsed.status, 409);
    EXPECT_EQ(browsed.body, says);
  }
  const fs::path target = p.dir / "restored";
  const auto restored = ask_restore(skipped[0], R"("/Folder")", target.string());
  EXPECT_EQ(restored.status, 409);
  EXPECT_EQ(field(restored.body, "message"), says);
  EXPECT_FALSE(fs::exists(target));
}

// Under a bandwidth limit of 1 MB/s the figures a user reads stay honest:
// within each phase the counts never go back, and the speed is about the
// limit, not the burst of the first chunks.
TEST_F(EndToEndInputs, ProgressUnderABandwidthLimitIsMonotonicWithAPlausibleSpeed) {
  const auto limited = p.call("PUT", "/api/settings",
                              R"({"bandwidth_limit_mbps":1.0,"schedule_enabled":false,"notifications_enabled":false,)"
                              R"("auto_start":false,"backup_hour":0,"backup_minute":0,"preferred_language":"en"})");
  ASSERT_EQ(limited.status, 200) << limited.body;
  put_file(folder / "large.bin", filler(3'000'000, 7), 1'600'010'000);
  start_run(p, plan);
  std::vector<json::Value> seen;
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    const json::Value status = parsed(p.call("GET", "/api/status").body);
    const json::Value* running = status.find("current_operation");
    if (!running || !running->object()) break;
    seen.push_back(*running);
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(newest_activity(p), "backup_completed");
  ASSERT_GT(seen.size(), 10u) << "a 3 MB upload at 1 MB/s is watched for seconds";
  const auto progress = [](const json::Value& s) {
    const json::Value* v = s.find("progress");
    if (!v) return 0.0;
    if (const auto* f = std::get_if<double>(&v->data)) return *f;
    if (const auto* n = std::get_if<std::uint64_t>(&v->data)) return static_cast<double>(*n);
    return 0.0;
  };
  const auto speed = [](const json::Value& s) {
    const json::Value* v = s.find("speed_mbps");
    if (!v) return 0.0;
    if (const auto* f = std::get_if<double>(&v->data)) return *f;
    if (const auto* n = std::get_if<std::uint64_t>(&v->data)) return static_cast<double>(*n);
    return 0.0;
  };
  double fastest = 0;
  std::size_t transfers = 0;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    const bool same_phase = (progress(seen[i - 1]) >= 20) == (progress(seen[i]) >= 20);
    if (same_phase) {
      EXPECT_GE(number(seen[i], "bytes_processed"), number(seen[i - 1], "bytes_processed")) << i;
    }
    EXPECT_GE(progress(seen[i]), progress(seen[i - 1])) << i;
    if (progress(seen[i]) >= 20 && progress(seen[i]) < 98) {
      ++transfers;
      fastest = std::max(fastest, speed(seen[i]));
    }
  }
  EXPECT_GT(transfers, 5u);
  EXPECT_GT(fastest, 0.0);
  EXPECT_LT(fastest, 3.0) << "the speed follows the 1 MB/s limit";
}

// The start-up log names the file the settings came from (here the one of
// ORMAVEL_CONFIG) and the sign-in names the service as a user knows it.
TEST_F(EndToEndInputs, TheLogNamesTheConfigFileReadAndTheCloudService) {
  const std::string log = read_text(p.dir / "data" / "ormavel-daemon.log");
  EXPECT_NE(log.find("Config file: " + (p.dir / "daemon.toml").string() + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("config.toml"), std::string::npos);
  EXPECT_NE(log.find("Starting device auth flow with the cloud service: "), std::string::npos);
}

}  // namespace
}  // namespace e2e
