// A plan made, run and run again through the two programs as processes.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "process_test_support.h"

namespace {

using namespace process_test;

TEST(PlanProcesses, CreatedPlanRunsThenSkipsAnUnchangedRun) {
  const char* bus = TwoPrograms::session_bus();
  if (bus == nullptr) GTEST_SKIP() << "no session bus for the secure store";
  TwoPrograms p;
  p.start(bus, "ormavel.plan-processes");
  ASSERT_FALSE(p.base.empty());

  sign_in(p);
  if (HasFatalFailure()) return;

  const auto folder = p.dir / "Docs";
  std::filesystem::create_directories(folder / "sub");
  std::uint64_t bytes = 0;
  for (int i = 0; i < 5; ++i) {
    const std::string text(1000 * (i + 1), static_cast<char>('a' + i));
    write_text(folder / fmt::format("file-{}.txt", i), text);
    bytes += text.size();
  }
  write_text(folder / "sub" / "skip.tmp", "excluded");

  const auto created = p.call("POST", "/api/backup-sets",
                              fmt::format(R"({{"name":"Docs","paths":["{}"],"exclude_patterns":["**/*.tmp"],)"
                                          R"("schedule_type":"manual","run_missed_schedule":false,"retention_days":30}})",
                                          folder.string()));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = field(created.body, "id");

  const auto run = p.call("POST", "/api/backup-sets/" + id + "/run");
  ASSERT_EQ(run.status, 202) << run.body;
  EXPECT_EQ(run.body, R"({"success":true,"message":"Backup started"})");
  ASSERT_TRUE(wait_until_idle(p));
  EXPECT_EQ(newest_activity(p), "backup_completed") << p.call("GET", "/api/activity?limit=5").body;
  const auto plans = p.call("GET", "/api/backup-sets").body;
  EXPECT_NE(plans.find(R"("status":"idle")"), std::string::npos) << plans;
  EXPECT_NE(plans.find(R"("file_count":5)"), std::string::npos) << plans;
  EXPECT_NE(plans.find(fmt::format(R"("total_size":{})", bytes)), std::string::npos) << plans;
  EXPECT_NE(plans.find(R"("last_backup":")"), std::string::npos) << plans;

  ASSERT_EQ(p.call("POST", "/api/backup-sets/" + id + "/run").status, 202);
  ASSERT_TRUE(wait_until_idle(p));
  EXPECT_EQ(newest_activity(p), "backup_skipped");
}

// A plan over a folder that holds a FIFO, a socket and a bind mount of /proc,
// as a whole-disk plan does: the daemon runs in a user and mount namespace of
// its own so that it can mount /proc there. The run completes (a FIFO opened
// would keep it waiting for ever) and its activity counts what it left out.
TEST(PlanProcesses, RunLeavesOutFifoSocketAndProcUnreadAndCountsThem) {
  const char* bus = TwoPrograms::session_bus();
  if (bus == nullptr) GTEST_SKIP() << "no session bus for the secure store";
  if (std::system("unshare -Urm true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no user and mount namespace on this machine (unshare -Urm refused)";
  }
  TwoPrograms p;
  // The daemon starts in the test's folder; the bind mount is seen in its namespace only.
  p.daemon_launcher = {"/usr/bin/unshare", "-Urm", "/bin/sh", "-c",
                       "mkdir -p Docs/proc && mount --bind /proc Docs/proc && exec \"$0\""};
  p.start(bus, "ormavel.plan-processes");
  ASSERT_FALSE(p.base.empty());
  sign_in(p);
  if (HasFatalFailure()) return;

  const auto folder = p.dir / "Docs";
  write_text(folder / "file.txt", "text");
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (folder / "sock").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  const auto created = p.call("POST", "/api/backup-sets",
                              fmt::format(R"({{"name":"Disk","paths":["{}"],"exclude_patterns":[],)"
                                          R"("schedule_type":"manual","run_missed_schedule":false,"retention_days":30}})",
                                          folder.string()));
  ASSERT_EQ(created.status, 201) << created.body;
  ASSERT_EQ(p.call("POST", "/api/backup-sets/" + field(created.body, "id") + "/run").status, 202);
  ASSERT_TRUE(wait_until_idle(p));
  ::close(sock);
  const auto answer = p.call("GET", "/api/activity?limit=1").body;
  auto newest = json::parse(answer);
  ASSERT_TRUE(newest && newest->array() && !newest->array()->empty()) << answer;
  const json::Value& activity = newest->array()->front();
  EXPECT_EQ(field(json::to_text(activity), "activity_type"), "backup_completed") << answer;
  const json::Value* params = activity.find("params");
  ASSERT_TRUE(params) << answer;
  const std::string text = json::to_text(*params);
  EXPECT_EQ(field(text, "files"), "1") << answer;
  EXPECT_EQ(field(text, "special_skipped"), "2") << answer;
  EXPECT_EQ(field(text, "pseudo_skipped"), "1") << answer;
}

}  // namespace
