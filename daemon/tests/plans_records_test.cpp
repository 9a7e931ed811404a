/*
 * Checks the plan record rules without a server: validate_backup_set on request fields, make_view
 * on stored plans, and parse_delete_query on query strings. The Validation fixture keeps an
 * existing folder and a never-created one under a temporary directory. Each case starts from
 * base() and sends its edited Fields through run(). Tables of cases pin both the message each
 * broken rule gives and the order in which rules are checked, since only the first failure is
 * reported.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "ormavel/core/json/writer.h"
#include "plans/records.h"
#include "test_dir.h"

namespace ormavel::daemon::plans {
namespace {

namespace fs = std::filesystem;

// Plain mirror of the request body, with defaults that pass validation once a real path is added;
// each case edits only the fields it is about.
struct Fields {
  std::string name = "Docs";
  std::vector<std::string> paths;
  std::vector<std::string> patterns;
  std::string type = "manual";
  std::optional<std::uint32_t> interval;
  std::optional<std::string> time;
  bool run_missed = false;
  std::uint32_t retention = 30;
};

class Validation : public testing::Test {
 protected:
  TestDir tmp;
  // Created in SetUp, so base() always names an existing absolute folder; missing is never created
  // and drives the path-existence errors.
  std::string folder = (tmp / "Docs").string();
  std::string missing = (tmp / "gone").string();
  void SetUp() override { fs::create_directories(folder); }

  Fields base() const {
    Fields f;
    f.paths = {folder};
    return f;
  }
  // Copies every field into the request type and validates it; the 10 is what a continuous plan's
  // interval becomes, as the normalisation table shows with 99 in and 10 out.
  static std::expected<ValidatedBackupSet, core::http::ServerResponse> run(const Fields& f) {
    api::BackupSetFields body;
    body.name = f.name;
    body.paths = f.paths;
    body.exclude_patterns = f.patterns;
    body.schedule_type = f.type;
    body.schedule_interval_minutes = f.interval;
    body.schedule_time = f.time;
    body.run_missed_schedule = f.run_missed;
    body.retention_days = f.retention;
    return validate_backup_set(std::move(body), 10);
  }
};

TEST_F(Validation, FirstBrokenRuleAnswers400WithItsMessage) {
  struct Case {
    const char* what;
    std::function<void(Fields&)> change;
    std::string error;
  };
  const std::string pattern = "An exclusion pattern is invalid. Check the pattern and try again.";
  const std::string interval = "Interval schedule must be between 1 and 20160 minutes (2 weeks)";
  const std::string format = "Daily schedule time must be in HH:MM format";
  const std::string needs_time = "Daily schedule requires a time in HH:MM format";
  // Some cases break two rules at once to fix the check order: patterns before the name, the name
  // before blank paths, and the schedule and retention both before path existence, since "daily
  // without time" and "retention 0" name a missing path yet get their own message.
  const std::vector<Case> cases = {
      {"three stars", [](Fields& f) { f.patterns = {"a***b"}; }, pattern},
      {"unclosed class", [](Fields& f) { f.patterns = {"*.txt", "[ab"}; }, pattern},
      {"stars inside a component", [](Fields& f) { f.patterns = {"a**/b"}; }, pattern},
      {"patterns before name", [](Fields& f) { f.name = " "; f.patterns = {"***"}; }, pattern},
      {"empty name", [](Fields& f) { f.name = " \t"; f.paths = {}; }, "Backup set name is required"},
      {"blank paths", [](Fields& f) { f.paths = {"  ", ""}; }, "At least one backup path is required"},
      {"capital type", [](Fields& f) { f.type = "Daily"; },
       "Schedule type must be manual, continuous, interval, daily, or periodic"},
      {"interval 0", [](Fields& f) { f.type = "interval"; f.interval = 0; }, interval},
      {"periodic 20161", [](Fields& f) { f.type = "periodic"; f.interval = 20161; }, interval},
      {"daily without time", [&](Fields& f) { f.type = "daily"; f.paths = {missing}; }, needs_time},
      {"daily blank time", [](Fields& f) { f.type = "daily"; f.time = "  "; }, needs_time},
      {"24:00", [](Fields& f) { f.type = "daily"; f.time = "24:00"; }, format},
      {"12:60", [](Fields& f) { f.type = "daily"; f.time = "12:60"; }, format},
      {"trailing seconds", [](Fields& f) { f.type = "daily"; f.time = "12:00:00"; }, format},
      {"three-digit hour", [](Fields& f) { f.type = "daily"; f.time = "012:00"; }, format},
      {"retention 0 before paths", [&](Fields& f) { f.retention = 0; f.paths = {missing}; },
       "Retention days must be between 1 and 3650"},
      {"retention 3651", [](Fields& f) { f.retention = 3651; }, "Retention days must be between 1 and 3650"},
      {"missing path", [&](Fields& f) { f.paths = {folder, "  " + missing + " "}; },
       "Backup path does not exist: " + missing},
      // Taken against the daemon's working folder, a relative path would back up whatever lies there.
      {"relative path", [&](Fields& f) { f.paths = {folder, " build "}; },
       "Backup path must be an absolute path: build"},
      {"dot", [](Fields& f) { f.paths = {"."}; }, "Backup path must be an absolute path: ."},
  };
  // Each case starts from a fresh base() so one change cannot leak into the next; the answer must
  // be status 400 with exactly {"error": message}.
  for (const auto& c : cases) {
    Fields f = base();
    c.change(f);
    const auto result = run(f);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().status, 400u) << c.what;
    EXPECT_EQ(result.error().body, core::json::to_text(core::json::Value(core::json::Value::Object{
                                       {"error", core::json::Value(c.error)}})))
        << c.what;
  }
}

TEST_F(Validation, NormalisesAndKeepsOnlyWhatTheTypeUses) {
  struct Case {
    std::string type;
    std::optional<std::uint32_t> interval;
    std::optional<std::string> time;
    bool run_missed;
    std::optional<std::uint32_t> want_interval;
    std::optional<std::string> want_time;
    bool want_run_missed;
  };
  // Manual drops interval, time and run-missed; continuous replaces any interval with 10; interval
  // with no value gets 60; only daily keeps the time, trimmed from " 7:05 " to "7:05", and keeps
  // run-missed true.
  const std::vector<Case> cases = {
      {"manual", 5, "07:00", true, std::nullopt, std::nullopt, false},
      {"continuous", 99, std::nullopt, true, 10, std::nullopt, false},
      {"interval", std::nullopt, std::nullopt, false, 60, std::nullopt, false},
      {"interval", 1, "07:00", false, 1, std::nullopt, false},
      {"periodic", 20160, std::nullopt, false, 20160, std::nullopt, false},
      {" daily ", 30, " 7:05 ", true, std::nullopt, "7:05", true},
  };
  for (const auto& c : cases) {
    Fields f = base();
    f.name = "  Docs  ";
    // The padded copy and the plain one trim to the same folder and the blank entry is dropped,
    // leaving a single path.
    f.paths = {" " + folder + " ", folder, "   "};
    // Patterns are trimmed and blanks dropped but, unlike paths, duplicates stay: " *.bak " and
    // "*.bak" both survive as "*.bak".
    f.patterns = {"  ", "**/*.tmp", " *.bak ", "*.bak"};
    f.type = c.type;
    f.interval = c.interval;
    f.time = c.time;
    f.run_missed = c.run_missed;
    f.retention = 3650;
    const auto result = run(f);
    ASSERT_TRUE(result) << c.type << ": " << result.error().body;
    EXPECT_EQ(result->name, "Docs");
    EXPECT_EQ(result->paths, std::vector<std::string>{folder});
    EXPECT_EQ(result->exclude_patterns, (std::vector<std::string>{"**/*.tmp", "*.bak", "*.bak"}));
    EXPECT_EQ(result->schedule_interval_minutes, c.want_interval) << c.type;
    EXPECT_EQ(result->schedule_time, c.want_time) << c.type;
    EXPECT_EQ(result->run_missed_schedule, c.want_run_missed) << c.type;
    EXPECT_EQ(result->retention_days, 3650u);
  }
}

TEST_F(Validation, PathsEqualAfterLowerCasingCollapseToTheFirst) {
  // The request's paths are UTF-8 on every system.
  const auto utf8 = [](const fs::path& p) {
    // A char8_t string cannot be handed to std::string directly, so its bytes are copied across
    // unchanged.
    const std::u8string text = p.u8string();
    return std::string(text.begin(), text.end());
  };
  // Only this spelling is created on disk; "STRAßE" and "straße" lower-case to the same text as
  // "Straße", and the result keeps just the first one given.
  const fs::path upper = tmp / fs::path(u8"Straße");
  fs::create_directories(upper);
  Fields f = base();
  f.paths = {utf8(upper), " " + utf8(tmp / fs::path(u8"STRAßE")) + " ", utf8(tmp / fs::path(u8"straße"))};
  const auto result = run(f);
  ASSERT_TRUE(result) << result.error().body;
  EXPECT_EQ(result->paths, std::vector<std::string>{utf8(upper)});
}

TEST(BackupSetView, KeysInOrderOptionalOnesLeftOutButLastBackupNull) {
  state::BackupSetData plan;
  plan.id = "p1";
  plan.name = "Docs";
  plan.paths = {"/d"};
  plan.schedule_type = "manual";
  plan.retention_days = 30;
  plan.status = "idle";
  plan.last_scheduled_run_at = "2026-01-01T00:00:00+00:00";
  plan.org_policy_paths = {{"/d", true}};
  // With only the required fields set, the optional keys are left out while last_backup is written
  // as null; last_scheduled_run_at and org_policy_paths never reach the view.
  EXPECT_EQ(core::json::to_text(make_view(plan)),
            R"({"id":"p1","name":"Docs","paths":["/d"],"exclude_patterns":[],"schedule_type":"manual",)"
            R"("run_missed_schedule":false,"retention_days":30,"last_backup":null,"status":"idle","paused":false,)"
            R"("total_size":0,"file_count":0,"is_org_mandated":false})");

  plan.remote_backup_set_id = "r1";
  plan.schedule_type = "daily";
  plan.schedule_interval_minutes = 5;
  plan.schedule_time = "02:30";
  plan.last_backup = "2026-01-02T00:00:00+00:00";
  plan.last_manifest_hash = "s:h";
  plan.is_org_mandated = true;
  plan.org_policy_id = "pol";
  plan.org_policy_version = 3;
  // Once set, the optional keys appear in fixed places among the others; the interval is shown for
  // a daily plan, so the view writes what is stored without filtering by type.
  EXPECT_EQ(core::json::to_text(make_view(plan)),
            R"({"id":"p1","remote_backup_set_id":"r1","name":"Docs","paths":["/d"],"exclude_patterns":[],)"
            R"("schedule_type":"daily","schedule_interval_minutes":5,"schedule_time":"02:30",)"
            R"("run_missed_schedule":false,"retention_days":30,"last_backup":"2026-01-02T00:00:00+00:00",)"
            R"("status":"idle","paused":false,"total_size":0,"file_count":0,"last_manifest_hash":"s:h",)"
            R"("is_org_mandated":true,"org_policy_id":"pol","org_policy_version":3})");
}

TEST(DeleteBackupSetQuery, RemoteDefaultsToTrueAndTakesOnlyExactWords) {
  // A missing remote defaults to true and other keys are ignored; only lowercase true or false are
  // taken, and an empty value or a repeated key, even with the same value, is refused.
  const std::vector<std::pair<std::string, std::optional<bool>>> cases = {
      {"", true},
      {"other=1", true},
      {"remote=false", false},
      {"remote=true", true},
      {"x=y&remote=false", false},
      {"remote=False", std::nullopt},
      {"remote=", std::nullopt},
      {"remote=true&remote=true", std::nullopt},
  };
  for (const auto& [query, want] : cases) {
    const auto parsed = parse_delete_query(query);
    if (!want) {
      EXPECT_FALSE(parsed) << query;
    } else {
      ASSERT_TRUE(parsed) << query;
      EXPECT_EQ(parsed->remote, *want) << query;
    }
  }
}

}  // namespace
}  // namespace ormavel::daemon::plans
