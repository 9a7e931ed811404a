/*
 * Drives the settings routes through HandlerFixture without a socket: GET and PUT /api/settings,
 * and PUT /api/settings/language. The tests check the exact JSON answers and which validation
 * message wins when several rules break. They also check that a full update, and only a full
 * update, records one activity and logs "Updating settings", and that a failed file write answers
 * 500 and leaves the old record. The last test checks that update_settings runs its callback with
 * the settings mutex held. settings_body and settings_log build request bodies and filter the
 * captured log by the settings target.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "api/handlers/settings.h"
#include "api_handlers_test_support.h"
#include "log_capture.h"

namespace ormavel::daemon::api {
namespace {

using namespace api_test;

// The record as the handler writes it back: a bandwidth sent as 10 comes back as 10.0, so tests
// compare answers against this text rather than against what they sent.
constexpr std::string_view kStored =
    R"({"bandwidth_limit_mbps":10.0,"schedule_enabled":false,"notifications_enabled":true,"auto_start":true,)"
    R"("backup_hour":23,"backup_minute":59,"preferred_language":"cs"})";

// An empty bandwidth leaves the key out of the body entirely, while "null" sends an explicit null;
// the doubled braces are fmt escapes for literal braces. For example, settings_body("0.5", 0, 0,
// "en") gives
// {"bandwidth_limit_mbps":0.5,"schedule_enabled":true,...,"backup_hour":0,"backup_minute":0,"preferred_language":"en"}.
std::string settings_body(std::string_view bandwidth, int hour, int minute, std::string_view language) {
  return fmt::format(
      R"({{{}"schedule_enabled":true,"notifications_enabled":false,"auto_start":false,"backup_hour":{},)"
      R"("backup_minute":{},"preferred_language":"{}"}})",
      bandwidth.empty() ? "" : fmt::format(R"("bandwidth_limit_mbps":{},)", bandwidth), hour, minute, language);
}

// Keeps only the messages logged under kSettingsLogTarget, so log lines from other parts of the
// daemon cannot change the comparisons.
std::vector<std::string> settings_log(const LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& e : log.events()) {
    if (e.target == handlers::kSettingsLogTarget) out.push_back(e.message);
  }
  return out;
}

std::size_t activity_count(const HandlerFixture& fx) { return fx.app.fields().activities.get().size(); }

// The first GET shows the defaults of a fresh state: no bandwidth limit, 02:00, English. The PUT
// answer and a later GET must both equal kStored, and the update must leave exactly one activity
// with no params and no plan name.
TEST(ApiSettings, StoredSettingsRoundTripAndRecordOneActivity) {
  HandlerFixture fx;
  state::testing::sign_in(fx.app, state::testing::user_profile());
  LogCapture log;

  auto initial = fx.call("GET", "/api/settings");
  EXPECT_EQ(initial.status, 200u);
  EXPECT_EQ(initial.body,
            R"({"bandwidth_limit_mbps":null,"schedule_enabled":true,"notifications_enabled":false,"auto_start":true,)"
            R"("backup_hour":2,"backup_minute":0,"preferred_language":"en"})");

  const std::string sent =
      R"({"bandwidth_limit_mbps":10,"schedule_enabled":false,"notifications_enabled":true,"auto_start":true,)"
      R"("backup_hour":23,"backup_minute":59,"preferred_language":"cs"})";
  auto put = fx.call("PUT", "/api/settings", sent);
  EXPECT_EQ(put.status, 200u);
  EXPECT_EQ(header_of(put, "content-type"), "application/json");
  EXPECT_EQ(put.body, kStored);
  EXPECT_EQ(fx.call("GET", "/api/settings").body, kStored);

  const auto activities = fx.app.fields().activities.get();
  ASSERT_EQ(activities.size(), 1u);
  EXPECT_EQ(activities[0].activity_type, "settings_updated");
  EXPECT_EQ(activities[0].message, "Settings updated");
  EXPECT_EQ(activities[0].params, (std::map<std::string, std::string>{}));
  EXPECT_EQ(activities[0].backup_set_name, std::nullopt);

  EXPECT_EQ(settings_log(log), std::vector<std::string>{"Updating settings"});

  // What a restarted daemon reads back from the file.
  auto reloaded = fx.load();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->current_settings(), fx.app.current_settings());
}

TEST(ApiSettings, RulesAreCheckedInOrder) {
  constexpr std::string_view kTime = "Backup schedule time is invalid";
  constexpr std::string_view kBandwidth = "Bandwidth limit must be a positive number";
  constexpr std::string_view kLanguage = "Preferred language must be one of en, sk, or cs";
  constexpr std::string_view kRange = "Bandwidth limit must be between 0.001 and 100000 MB/s";
  struct Case {
    std::string body;
    std::string_view broken;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {settings_body("0", 24, 0, "xx"), kTime},
      {settings_body("", 23, 60, "en"), kTime},
      {settings_body("", 23, 59, "en"), {}},
      {settings_body("0", 0, 0, "xx"), kBandwidth},
      {settings_body("-5", 0, 0, "en"), kBandwidth},
      {settings_body("-0.0", 0, 0, "en"), kBandwidth},
      {settings_body("1e39", 0, 0, "en"), kBandwidth},  // beyond a 32-bit float: infinity
      {settings_body("0.5", 0, 0, "en"), {}},
      // Bounds a user can mean: what the pacing holds, up to 100 GB/s.
      {settings_body("1e-30", 0, 0, "en"), kRange},
      {settings_body("1e-9", 0, 0, "en"), kRange},
      {settings_body("0.0009", 0, 0, "en"), kRange},
      {settings_body("0.001", 0, 0, "en"), {}},
      {settings_body("100000", 0, 0, "en"), {}},
      {settings_body("100001", 0, 0, "en"), kRange},
      {settings_body("1e20", 0, 0, "en"), kRange},
      {settings_body("1e30", 0, 0, "en"), kRange},
      {settings_body("null", 0, 0, "sk"), {}},
      {settings_body("", 0, 0, "EN"), kLanguage},
      {settings_body("", 0, 0, "en-US"), kLanguage},
      {settings_body("", 0, 0, "de"), kLanguage},
      {settings_body("", 0, 0, ""), kLanguage},
  };
  // Each case gets a fresh fixture and log capture, so activities and log lines cannot carry over
  // from an earlier case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    HandlerFixture fx;
    LogCapture log;
    const auto before = fx.app.current_settings();
    auto answer = fx.call("PUT", "/api/settings", c.body);
    // The log line appears for refused bodies too, so it is written before the checks run.
    EXPECT_EQ(settings_log(log), std::vector<std::string>{"Updating settings"});
    if (c.broken.empty()) {
      EXPECT_EQ(answer.status, 200u);
      EXPECT_EQ(activity_count(fx), 1u);
      continue;
    }
    // A refusal must leave the in-memory settings exactly as before and record no activity.
    EXPECT_EQ(answer.status, 400u);
    EXPECT_EQ(header_of(answer, "content-type"), "application/json");
    EXPECT_EQ(answer.body, fmt::format(R"({{"error":"{}"}})", c.broken));
    EXPECT_EQ(fx.app.current_settings(), before);
    EXPECT_EQ(activity_count(fx), 0u);
  }
}

// The language route rewrites only preferred_language and echoes just that field. Unlike the full
// update, it records no activity and writes no settings log line.
TEST(ApiSettings, LanguageRouteChangesOnlyTheLanguage) {
  HandlerFixture fx;
  ASSERT_EQ(fx.call("PUT", "/api/settings", std::string(kStored)).status, 200u);
  const std::size_t recorded = activity_count(fx);
  LogCapture log;

  auto answer = fx.call("PUT", "/api/settings/language", R"({"preferred_language":"sk"})");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, R"({"preferred_language":"sk"})");
  auto expected = std::string(kStored);
  // Swaps the quoted "cs" (4 characters with its quotes) for "sk" to build the full record
  // expected after the change.
  expected.replace(expected.find("\"cs\""), 4, "\"sk\"");
  EXPECT_EQ(fx.call("GET", "/api/settings").body, expected);
  EXPECT_EQ(activity_count(fx), recorded);
  EXPECT_TRUE(settings_log(log).empty());

  auto refused = fx.call("PUT", "/api/settings/language", R"({"preferred_language":"en-GB"})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, R"({"error":"Preferred language must be one of en, sk, or cs"})");
  EXPECT_EQ(fx.app.preferred_language(), "sk");
}

// A directory placed at settings.json makes both routes fail their write. Each must answer 500
// with a JSON error holding an OS error code, keep serving kStored and add no activity.
TEST(ApiSettings, FailedWriteAnswers500AndKeepsTheOldSettings) {
  HandlerFixture fx;
  ASSERT_EQ(fx.call("PUT", "/api/settings", std::string(kStored)).status, 200u);
  const std::size_t recorded = activity_count(fx);
  // A folder where the file must go makes the atomic write's rename fail.
  std::filesystem::remove(fx.data() / "settings.json");
  std::filesystem::create_directory(fx.data() / "settings.json");

  // Each pair holds a route and a body that the route would otherwise accept, so the failed write
  // is the only reason for the 500.
  for (auto [target, body] : {std::pair{"/api/settings", settings_body("", 1, 1, "en")},
                              std::pair{"/api/settings/language", std::string(R"({"preferred_language":"en"})")}}) {
    SCOPED_TRACE(target);
    auto answer = fx.call("PUT", target, body);
    EXPECT_EQ(answer.status, 500u);
    EXPECT_EQ(header_of(answer, "content-type"), "application/json");
    auto parsed = core::json::parse(answer.body);
    ASSERT_TRUE(parsed);
    const auto* error = parsed->find("error");
    ASSERT_NE(error, nullptr);
    ASSERT_NE(error->string(), nullptr);
    EXPECT_NE(error->string()->find("(os error "), std::string::npos) << answer.body;
    EXPECT_EQ(fx.call("GET", "/api/settings").body, kStored);
  }
  EXPECT_EQ(activity_count(fx), recorded);
}

// The language route's read-modify-store runs under the settings lock, so a
// full update cannot land between its read and its store and be undone.
TEST(ApiSettings, SettingsChangeHoldsTheLockFromReadToStore) {
  HandlerFixture fx;
  bool free_during_change = true;
  auto stored = fx.app.update_settings([&](state::DaemonSettings& record) {
    // The probe runs on another thread and is joined inside the callback, so its try_lock_shared
    // happens while update_settings is still inside the change.
    std::thread probe([&] {
      // try_lock_shared fails while another owner holds the mutex exclusively. When it does
      // succeed, the probe unlocks at once so the store step is not left blocked.
      free_during_change = fx.app.fields().settings.mutex.try_lock_shared();
      if (free_during_change) fx.app.fields().settings.mutex.unlock_shared();
    });
    probe.join();
    // The edit is made after the probe, so the returned record, the in-memory state and the
    // reloaded file must all show backup_hour 7.
    record.backup_hour = 7;
  });
  ASSERT_TRUE(stored);
  EXPECT_FALSE(free_during_change);
  EXPECT_EQ(stored->backup_hour, 7);
  EXPECT_EQ(fx.app.current_settings(), *stored);
  auto reloaded = fx.load();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->current_settings(), *stored);
}

}  // namespace
}  // namespace ormavel::daemon::api
