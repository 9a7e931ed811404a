// A plan made, run and run again through the two programs as processes.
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

}  // namespace
