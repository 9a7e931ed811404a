/*
 * Tests how the app state records activities. The list is kept newest first, capped at 100 and
 * saved to the profile's activities file. Each record has a type string, sorted params where the
 * last value wins, an optional error code and set name, and a 36-character id. Timestamps use RFC
 * 3339 UTC with only as many fraction digits as needed. A record that cannot be saved stays in
 * memory and logs one line.
 */
#include <fmt/format.h>

#include "log_capture.h"
#include "state_test_support.h"

namespace ormavel::daemon::state::testing {
namespace {

using namespace std::chrono_literals;

TEST(StateActivity, CapKeepsNewestHundredInMemoryAndFile) {
  StateFixture fx;
  auto state = fx.state();
  sign_in(state, user_profile());
  // 101 records push the oldest, m0, out: the front becomes m100 and the back m1.
  for (int i = 0; i < 101; ++i) state.record_activity(ActivityType::BackupStarted, fmt::format("m{}", i), {}, std::nullopt);
  auto list = state.fields().activities.get();
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list.front().message, "m100");
  EXPECT_EQ(list.back().message, "m1");
  auto saved = store::load_activities(fx.config, user_profile());
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, list);
}

TEST(StateActivity, RecordFields) {
  StateFixture fx;
  auto state = fx.state();
  sign_in(state, user_profile());
  // Key b appears twice; the later value 3 is kept, and the map orders a before b.
  state.record_activity_with_code(ActivityType::BackupFailed, "failed", {{"b", "1"}, {"a", "2"}, {"b", "3"}},
                                  std::string("Docs"), std::string("quota_exceeded"));
  state.record_activity(ActivityType::SettingsUpdated, "s", {}, std::nullopt);
  auto list = state.fields().activities.get();
  ASSERT_EQ(list.size(), 2u);
  // The failed record sits at index 1 because the settings record, added after it, is at the
  // front.
  const auto& failed = list[1];
  EXPECT_EQ(failed.activity_type, "backup_failed");
  EXPECT_EQ(failed.params, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
  EXPECT_EQ(failed.error_code, "quota_exceeded");
  EXPECT_EQ(failed.backup_set_name, "Docs");
  // 36 is the length of a hyphenated UUID in text form.
  EXPECT_EQ(failed.id.size(), 36u);
  EXPECT_EQ(list[0].params, (std::map<std::string, std::string>{}));
  EXPECT_FALSE(list[0].error_code);
}

TEST(StateActivity, TimestampFractionDigits) {
  const auto whole = std::chrono::sys_days{std::chrono::year{2025} / 3 / 14} + 9h + 26min + 53s;
  EXPECT_EQ(rfc3339_utc(whole), "2025-03-14T09:26:53+00:00");
  // Fraction digits come in groups of three: none for whole seconds, three for 500 ms, six for 1
  // us and nine for 7 ns.
  EXPECT_EQ(rfc3339_utc(whole + 500ms), "2025-03-14T09:26:53.500+00:00");
  EXPECT_EQ(rfc3339_utc(whole + 1us), "2025-03-14T09:26:53.000001+00:00");
  EXPECT_EQ(rfc3339_utc(whole + 7ns), "2025-03-14T09:26:53.000000007+00:00");
}

TEST(StateActivity, UnsavedRecordsStayInMemory) {
  struct Case {
    const char* name;
    bool profile;
    std::string log;
    std::vector<StateChange> changes;
  };
  const std::vector<Case> cases = {
      {"no profile", false, "Refusing to persist activity without a subscriber binding", {}},
      {"save fails", true, "Failed to save activities: ", {StateChange::Activities}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateFixture fx;
    auto state = fx.state();
    if (c.profile) {
      sign_in(state, user_profile());
      // A directory at the activities file path makes the save fail after the record is already in
      // memory.
      fs::create_directories(fx.profile(user_profile()) / "activities.json");
    }
    ChangeRecorder changes(state);
    LogCapture log;
    state.record_activity(ActivityType::RestoreStarted, "r", {}, std::nullopt);
    EXPECT_EQ(state.fields().activities.get().size(), 1u);
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_TRUE(log.messages()[0].starts_with(c.log)) << log.messages()[0];
    // With no profile, no change is announced; a failed save still announces Activities.
    EXPECT_EQ(changes.take(), c.changes);
  }
}

TEST(StateActivity, UnchangedSkipReplacesOnlyTheNewestMatchingSkip) {
  StateFixture fx;
  auto state = fx.state();
  sign_in(state, user_profile());
  const AppState::Params unchanged = {{"reason", "unchanged"}};
  state.record_skip_replacing_unchanged(ActivityType::BackupSkipped, "s1", unchanged, std::string("Docs"));
  state.record_skip_replacing_unchanged(ActivityType::BackupSkipped, "s2", unchanged, std::string("Docs"));
  state.record_activity(ActivityType::BackupCompleted, "done", {}, std::string("Docs"));
  state.record_skip_replacing_unchanged(ActivityType::BackupSkipped, "s3", unchanged, std::string("Docs"));
  std::vector<std::string> messages;
  for (const auto& r : state.fields().activities.get()) messages.push_back(r.message);
  // s2 replaced s1 while s1 was the newest record. After the completed record, s3 is added as a
  // new entry and s2 is kept.
  EXPECT_EQ(messages, (std::vector<std::string>{"s3", "done", "s2"}));
}

}  // namespace
}  // namespace ormavel::daemon::state::testing
