/*
 * Checks the per-profile guide record. It covers the default when no file exists, the exact file
 * layout, and how the reader treats repeated tours, the array form, a newer schema version and
 * wrong letter case.
 */
#include "store/guide.h"

#include <gtest/gtest.h>

#include "store_test_support.h"

namespace ormavel::daemon::store {
namespace {

using namespace testing;

const std::string kProfile = "user-ea3fd43be1e57d62e163dae19fc740bd";

TEST(Guide, DefaultWithoutAFileAndTheFixtureRoundTrip) {
  DataDirFixture f;
  auto fresh = load_guide(f.config, kProfile);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, GuideRecord{});
  // Loading a missing guide creates no profile folder.
  EXPECT_FALSE(fs::exists(f.profile(kProfile)));

  ASSERT_TRUE(save_guide(f.config, kProfile, GuideRecord{}));
  EXPECT_EQ(read_file(f.profile(kProfile) / "guide.json"),
            "{\n  \"schema_version\": 1,\n  \"wizard\": \"pending\",\n  \"tours_seen\": [],\n"
            "  \"recovery_phrase_exported\": false,\n  \"restore_tried\": false,\n  \"checklist_dismissed\": false\n}");

  // The tours are listed out of order. The reading table shows that duplicates collapse and input
  // order does not matter, so the fixture fixes the written order.
  GuideRecord record{1, GuideStepState::Skipped, {GuideTour::Settings, GuideTour::CreatePlan, GuideTour::Main},
                     true, false, true};
  ASSERT_TRUE(save_guide(f.config, kProfile, record));
  EXPECT_EQ(read_file(f.profile(kProfile) / "guide.json"), fixture_text("guide.json"));
  auto loaded = load_guide(f.config, kProfile);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, record);
}

TEST(Guide, ReadingTable) {
  GuideRecord main_settings;
  main_settings.tours_seen = {GuideTour::Main, GuideTour::Settings};
  struct Case {
    const char* name;
    std::string text;
    std::optional<GuideRecord> expected;
    bool schema_error = false;
  };
  // A schema version of 2 gets its own error naming the version, not a Parse error. A missing
  // schema_version or tours_seen, or a wizard or tour value in the wrong case, fails as Parse. The
  // array form may leave off the trailing booleans, which then read as false.
  const Case cases[] = {
      {"repeated tours count once",
       R"({"schema_version": 1, "wizard": "pending", "tours_seen": ["settings", "main", "main"], "x": {}})",
       main_settings},
      {"array form without the booleans", R"([1, "pending", ["main", "settings"]])", main_settings},
      {"schema 2", R"({"schema_version": 2, "wizard": "pending", "tours_seen": []})", std::nullopt, true},
      {"no schema", R"({"wizard": "pending", "tours_seen": []})", std::nullopt},
      {"no tours", R"({"schema_version": 1, "wizard": "pending"})", std::nullopt},
      {"wizard case", R"({"schema_version": 1, "wizard": "Done", "tours_seen": []})", std::nullopt},
      {"tour case", R"({"schema_version": 1, "wizard": "done", "tours_seen": ["createplan"]})", std::nullopt},
  };
  for (const auto& c : cases) {
    DataDirFixture f;
    const auto path = f.profile(kProfile) / "guide.json";
    write_file(path, c.text);
    auto loaded = load_guide(f.config, kProfile);
    if (c.expected) {
      ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message();
      EXPECT_EQ(*loaded, *c.expected) << c.name;
    } else if (c.schema_error) {
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_EQ(loaded.error().message(), path.string() + " has schema version 2, this build reads version 1");
    } else {
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_TRUE(loaded.error().is<StateError::Parse>()) << c.name << ": " << loaded.error().message();
    }
    // The file is unchanged after every case, including the refused ones.
    EXPECT_EQ(read_file(path), c.text);
  }
}

}  // namespace
}  // namespace ormavel::daemon::store
