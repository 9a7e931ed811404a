// The daemon killed with SIGKILL at fixed points of a run and started again
// on the same data: the next run settles the interrupted restore point and
// completes, every completed point restores as it was taken, and the state
// files read back.
#include <csignal>

#include "e2e_support.h"

namespace e2e {
namespace {

// Where a run is stopped: while the simulator holds the `on_call`-th call of a route.
struct KillPoint {
  const char* name;
  const char* method;
  std::string_view route;
  int on_call;
  // The interrupted point once the next run has settled it: a held call is
  // still served after the kill, so a point whose finishing call came through
  // stays completed.
  const char* settled;
};

constexpr KillPoint kKillPoints[] = {
    {"during the inventory", "POST", kChunkPlanRoute, 1, "failed"},
    {"between transfers", "PUT", kStorageRoute, 3, "failed"},
    // The first PATCH marks the point uploading, the second finishes it.
    {"after the manifest", "PATCH", kSnapshotRoute, 2, "completed"},
};

std::vector<std::string> pending_journals(const fs::path& data) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    if (entry.path().extension() == ".pending") found.push_back(entry.path().string());
  }
  return found;
}

TEST_F(EndToEnd, KilledRunsAreSettledByTheNextRun) {
  const fs::path folder = p.dir / "Projects";
  put_file(folder / "start.bin", filler(400'000, 10), 1'600'000'000);
  put_file(folder / "notes/readme.txt", "the first file", 1'600'000'100);
  const std::string plan = create_plan(p, folder);
  ASSERT_FALSE(plan.empty());
  ASSERT_EQ(run_to_end(p, plan), "backup_completed");

  // What each completed point must give back.
  std::map<std::string, Tree> expected;
  expected[restore_points(p, plan).front().id] = capture(folder);

  std::uint32_t seed = 20;
  for (const KillPoint& kill : kKillPoints) {
    SCOPED_TRACE(kill.name);
    const std::size_t known = restore_points(p, plan).size();
    put_file(folder / fmt::format("added-{}.bin", seed), filler(400'000, seed), 1'600'000'000 + seed);
    ++seed;
    const Tree interrupted = capture(folder);

    ASSERT_EQ(p.control("faults", fmt::format(R"({{"kind":"hold","method":"{}","route":"{}","on_call":{}}})",
                                              kill.method, kill.route, kill.on_call))
                  .status,
              204);
    start_run(p, plan);
    ASSERT_TRUE(wait_until_held(p));
    p.daemon->kill_now();
    // The held call goes on into the closed connection; the next daemon
    // starts only once the service has served it.
    ASSERT_EQ(p.control("DELETE", "faults", {}).status, 204);
    ASSERT_TRUE(wait_until_answered(p, kill.method, kill.route));
    ASSERT_EQ(pending_journals(p.dir / "data").size(), 1u);

    p.start_daemon();
    ASSERT_FALSE(p.base.empty());
    ASSERT_TRUE(wait_until_signed_in(p));
    expect_json_files_read(p.dir / "data");
    EXPECT_EQ(text(plan_view(p, plan), "status"), "error") << "a run the daemon did not finish";

    EXPECT_EQ(run_to_end(p, plan), "backup_completed") << json::to_text(json::Value(activities(p, 5)));
    EXPECT_EQ(text(plan_view(p, plan), "status"), "idle");
    EXPECT_TRUE(pending_journals(p.dir / "data").empty());
    const auto points = restore_points(p, plan);
    ASSERT_EQ(points.size(), known + 2);
    EXPECT_EQ(points[0].status, "completed");
    EXPECT_EQ(points[1].status, kill.settled);
    expected[points[0].id] = capture(folder);
    if (points[1].status == "completed") expected[points[1].id] = interrupted;
  }

  // The state files of the last daemon read back when it starts once more,
  // and every completed point restores byte for byte.
  p.restart_daemon();
  ASSERT_FALSE(p.base.empty());
  ASSERT_TRUE(wait_until_signed_in(p));
  expect_json_files_read(p.dir / "data");
  EXPECT_EQ(text(plan_view(p, plan), "status"), "idle");
  const auto completed = with_status(restore_points(p, plan), "completed");
  EXPECT_EQ(completed.size(), expected.size());
  int n = 0;
  for (const std::string& point : completed) {
    SCOPED_TRACE(point);
    ASSERT_TRUE(expected.contains(point));
    const fs::path target = p.dir / fmt::format("restored-{}", n++);
    EXPECT_EQ(restore(p, point, "/Projects", target), "restore_completed");
    EXPECT_EQ(capture(target / "Projects"), expected[point]);
  }
}

// Ctrl+C while a run waits on the service: the daemon stops without waiting
// for the run, and the run after the restart settles its point.
TEST_F(EndToEnd, InterruptedDaemonStopsDuringARun) {
  const fs::path folder = p.dir / "Projects";
  put_file(folder / "start.bin", filler(400'000, 10), 1'600'000'000);
  const std::string plan = create_plan(p, folder);
  ASSERT_FALSE(plan.empty());
  ASSERT_EQ(p.control("faults", R"({"kind":"hold","method":"PUT","route":"/storage/chunks/:chunk_id"})").status, 204);
  start_run(p, plan);
  ASSERT_TRUE(wait_until_held(p));
  p.daemon->signal(SIGINT);
  EXPECT_EQ(p.daemon->wait_exit(30s), 0) << "the daemon still runs";
  ASSERT_EQ(p.control("DELETE", "faults", {}).status, 204);
  ASSERT_TRUE(wait_until_answered(p, "PUT", kStorageRoute));

  p.start_daemon();
  ASSERT_FALSE(p.base.empty());
  ASSERT_TRUE(wait_until_signed_in(p));
  expect_json_files_read(p.dir / "data");
  EXPECT_EQ(run_to_end(p, plan), "backup_completed");
  const auto points = restore_points(p, plan);
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].status, "completed");
  EXPECT_EQ(points[1].status, "failed");
}

}  // namespace
}  // namespace e2e
