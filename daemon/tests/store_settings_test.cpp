/*
 * Checks how daemon settings are seeded, saved to settings.json and read back, each test in a
 * fresh temporary data directory. With no file present, load_settings returns defaults partly
 * taken from the configuration and writes nothing. save_settings must produce exactly the stored
 * fixture's bytes, which then load back equal. A table of hand-written documents pins which forms
 * load_settings accepts and which it refuses with a Parse error.
 */
#include "store/settings.h"

#include <gtest/gtest.h>

#include "store_test_support.h"

namespace ormavel::daemon::store {
namespace {

using namespace testing;

TEST(DefaultSettings, SeededFromTheConfigurationAndNothingWritten) {
  DataDirFixture f;
  f.config.daemon.auto_start = true;
  // No settings.json exists yet, so the result is the defaults with auto_start copied from the
  // configuration.
  auto loaded = load_settings(f.config);
  ASSERT_TRUE(loaded) << loaded.error().message();
  DaemonSettings expected;
  expected.auto_start = true;
  EXPECT_EQ(*loaded, expected);
  EXPECT_FALSE(expected.bandwidth_limit_mbps);
  EXPECT_TRUE(expected.schedule_enabled);
  EXPECT_FALSE(expected.notifications_enabled);
  EXPECT_EQ(expected.backup_hour, 2);
  EXPECT_EQ(expected.backup_minute, 0);
  EXPECT_EQ(expected.preferred_language, "en");
  // Loading the defaults must not create settings.json or any other entry in the data directory.
  EXPECT_TRUE(entries(f.data()).empty());

  // The default limit is the configured bits per second divided by one million: 2,500,000 gives
  // 2.5.
  f.config.backup.bandwidth_limit_bps = 2'500'000;
  EXPECT_EQ(default_settings(f.config).bandwidth_limit_mbps, 2.5f);
}

TEST(Settings, WritesTheFixtureBytesAndReadsThemBack) {
  DataDirFixture f;
  // Positional order is limit, schedule, notifications, auto_start, hour, minute, language; hour
  // 255 round-trips here, while hour 300 is refused in the table below.
  DaemonSettings s{10.0f, false, true, true, 255, 59, "sk"};
  ASSERT_TRUE(save_settings(f.config, s));
  EXPECT_EQ(read_file(f.data() / "settings.json"), fixture_text("settings.json"));
  auto loaded = load_settings(f.config);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, s);

  s.bandwidth_limit_mbps = std::nullopt;
  ASSERT_TRUE(save_settings(f.config, s));
  // A missing limit is written as an explicit null member, not left out.
  EXPECT_NE(read_file(f.data() / "settings.json").find("\"bandwidth_limit_mbps\": null,"), std::string::npos);
}

TEST(Settings, ReadingTable) {
  // Members shared by the table's object forms; each case appends backup_minute and whatever else
  // it tests.
  const std::string record = R"("schedule_enabled": true, "notifications_enabled": false, "auto_start": false, "backup_hour": 2)";
  DaemonSettings base;
  DaemonSettings limited = base;
  limited.bandwidth_limit_mbps = 0.1f;
  struct Case {
    const char* name;
    std::string text;
    std::optional<DaemonSettings> expected;  // none: a Parse error
  };
  // Unknown members such as "u" are ignored, and a missing language and limit take the defaults.
  // 0.1 is compared after narrowing to float. The array form is positional and has no language. A
  // missing minute, hour 300, a missing settings key or text for a boolean each give a Parse
  // error.
  const Case cases[] = {
      {"language and limit missing", "{\"settings\": {" + record + R"(, "backup_minute": 0, "u": [1]}})", base},
      {"limit narrowed to a 32-bit float", "{\"settings\": {" + record + R"(, "backup_minute": 0, "bandwidth_limit_mbps": 0.1}})",
       limited},
      {"array forms", R"([[null, true, false, false, 2, 0]])", base},
      {"minute missing", "{\"settings\": {" + record + "}}", std::nullopt},
      {"hour 300", R"({"settings": {"schedule_enabled": true, "notifications_enabled": false, "auto_start": false, "backup_hour": 300, "backup_minute": 0}})",
       std::nullopt},
      {"no settings key", R"({"x": {}})", std::nullopt},
      {"text for a switch", "{\"settings\": {" + record + R"(, "backup_minute": 0, "auto_start": "yes"}})", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new fixture per case, so no case reads a file left by another.
    DataDirFixture f;
    write_file(f.data() / "settings.json", c.text);
    auto loaded = load_settings(f.config);
    expect_load(c.name, loaded, c.expected);
  }
}

}  // namespace
}  // namespace ormavel::daemon::store
