/*
 * Checks that a profile's activity log is written in a fixed byte layout and read back equal. It
 * also checks how the reader treats hand-written files, that long logs are not trimmed, and that
 * activity type names keep their spelling. Each test builds a fresh DataDirFixture and calls
 * save_activities or load_activities with its config and a profile key. It then compares either
 * the file text or the loaded records. With a profile the log lives in that profile's folder;
 * without one it lives directly in the data directory.
 */
#include "store/activities.h"

#include <gtest/gtest.h>

#include "store_test_support.h"

namespace ormavel::daemon::store {
namespace {

using namespace testing;

const std::string kProfile = "user-ea3fd43be1e57d62e163dae19fc740bd";

std::vector<ActivityRecord> fixture_records() {
  ActivityRecord failed{"0b6f3c0e-8d1a-4c55-9f7e-2a4b6c8d0e1f",
                        std::string(activity_type_name(ActivityType::BackupFailed)),
                        "Backup failed",
                        std::map<std::string, std::string>{{"reason", "Quota \"full\""}, {"files", "3"}, {"bytes", "1024"}},
                        "2026-01-02T02:41:07.120+00:00",
                        "Dokumenty",
                        "quota_exceeded"};
  ActivityRecord settings{"5d2c1b0a-9e8f-4a7b-8c6d-5e4f3a2b1c0d",
                          std::string(activity_type_name(ActivityType::SettingsUpdated)),
                          "Settings updated",
                          std::map<std::string, std::string>{},
                          "2026-01-01T00:00:00+00:00",
                          std::nullopt,
                          std::nullopt};
  ActivityRecord exported{"6e3d2c1b-0a9f-4b8c-9d7e-6f5a4b3c2d1e",
                          std::string(activity_type_name(ActivityType::RecoveryPhraseExported)),
                          "Recovery phrase exported",
                          std::nullopt,
                          "2026-01-01T00:00:00.000000001+00:00",
                          std::nullopt,
                          std::nullopt};
  return {failed, settings, exported};
}

TEST(Activities, WritesTheFixtureBytesAndReadsThemBack) {
  DataDirFixture f;
  ASSERT_TRUE(save_activities(f.config, kProfile, fixture_records()));
  // Comparing with the fixture pins key order, indentation and escaping, not just the values.
  EXPECT_EQ(read_file(f.profile(kProfile) / "activities.json"), fixture_text("activities.json"));
  auto loaded = load_activities(f.config, kProfile);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // Equality after the round trip shows the reader keeps an empty params map apart from absent
  // params.
  EXPECT_EQ(*loaded, fixture_records());

  // A null profile writes at the data directory root. An empty list still gets the activities key,
  // two-space indent and no trailing newline.
  ASSERT_TRUE(save_activities(f.config, std::nullopt, {}));
  EXPECT_EQ(read_file(f.data() / "activities.json"), "{\n  \"activities\": []\n}");
  // A profile with no log file loads as an empty list, not an error.
  auto none = load_activities(f.config, "subscriber-0");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Activities, ReadingTable) {
  // The type is unknown to this build, yet every accepting case keeps it as plain text rather than
  // failing.
  const std::string head = R"({"id": "i", "activity_type": "future_type", "message": "m", )";
  ActivityRecord plain{"i", "future_type", "m", std::nullopt, "t", std::nullopt, std::nullopt};
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::vector<ActivityRecord>> expected;  // none: a Parse error
  };
  // A null optional field reads like an absent one, and unknown keys are skipped whatever their
  // shape. The document, the list and each record may also be arrays of values in order; here the
  // record array leaves off its last field. A missing timestamp, a missing activities key, a
  // params value that is not text, or a repeated key each fail.
  const Case cases[] = {
      {"nulls mean none", "{\"activities\": [" + head + R"("params": null, "timestamp": "t", "error_code": null}]})",
       std::vector{plain}},
      {"unknown keys skipped",
       "{\"x\": {\"y\": [1]}, \"activities\": [" + head + R"("timestamp": "t", "z": [[]], "backup_set_name": null}]})",
       std::vector{plain}},
      {"array forms", R"([[["i", "future_type", "m", null, "t", null]]])", std::vector{plain}},
      {"no timestamp", "{\"activities\": [" + head + R"("backup_set_name": null}]})", std::nullopt},
      {"no activities", R"({"records": []})", std::nullopt},
      {"params value not text", "{\"activities\": [" + head + R"("timestamp": "t", "params": {"n": 1}}]})",
       std::nullopt},
      {"message twice", "{\"activities\": [" + head + R"("message": "n", "timestamp": "t"}]})", std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh fixture per case, so no file from an earlier case is read.
    DataDirFixture f;
    write_file(f.profile(kProfile) / "activities.json", c.text);
    auto loaded = load_activities(f.config, kProfile);
    expect_load(c.name, loaded, c.expected);
  }
}

TEST(Activities, LongLogsAreKeptWhole) {
  DataDirFixture f;
  // The 150 records differ only by id, so the equality below also checks that order is kept and
  // that no entry is dropped.
  std::vector<ActivityRecord> many(150, ActivityRecord{"i", "backup_started", "m", std::nullopt, "t", std::nullopt, std::nullopt});
  for (std::size_t i = 0; i < many.size(); ++i) many[i].id = std::to_string(i);
  ASSERT_TRUE(save_activities(f.config, kProfile, many));
  auto loaded = load_activities(f.config, kProfile);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, many);
}

// These strings are what the log stores in activity_type, so changing a spelling changes the file
// format.
TEST(ActivityTypeNames, DeclarationOrderAndSpelling) {
  EXPECT_EQ(activity_type_name(ActivityType::BackupStarted), "backup_started");
  EXPECT_EQ(activity_type_name(ActivityType::BackupWaitingForConnection), "backup_waiting_for_connection");
  EXPECT_EQ(activity_type_name(ActivityType::BackupSetRemovedLocally), "backup_set_removed_locally");
  EXPECT_EQ(activity_type_name(ActivityType::RestoreUnsupportedEntry), "restore_unsupported_entry");
  EXPECT_EQ(activity_type_name(ActivityType::SettingsUpdated), "settings_updated");
}

}  // namespace
}  // namespace ormavel::daemon::store
