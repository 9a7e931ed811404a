/*
 * Table-driven tests of building the shared state from a data directory and secure-store entries,
 * plus checks of configuration defaults and of copies of the state. Each StartupCase lists files
 * and secure entries with placeholders that fill expands. It then gives either an expected error
 * text or a check to run on the loaded state. A failed load must leave the data directory
 * unchanged, and a successful one creates the local API token file.
 */
#include <functional>
#include <map>

#include "state_test_support.h"
#include "log_capture.h"

namespace ormavel::daemon::state::testing {
namespace {

const std::string kUser = user_profile();
// Credentials of user u1 with device dev-1 and policy cursor 7; also used as the profile's entry
// in the registry.
const std::string kUserCredentials =
    R"({"device_id":"dev-1","subscriber_type":"user","subscriber_id":"u1","user_id":"u1","user_email":"a@example.com","policy_cursor":7})";
const std::string kTokens = R"({"access_token":"acc","refresh_token":"ref"})";
// Token text for the legacy, unprofiled secure-store entry.
const std::string kLegacyTokens = R"({"access_token":"old-acc","refresh_token":"old-ref"})";

struct StartupCase {
  const char* name;
  std::map<std::string, std::string> files;    // relative to the data directory; "{P}" = the user profile
  std::map<std::string, std::string> entries;  // secure-store entry → stored text
  // An expected text ending in ": " is matched as a prefix, so the varying OS or parser detail
  // after it is ignored.
  std::string error;                           // expected message ("{D}" = data dir); empty: success
  // Run only when the load succeeds.
  std::function<void(const AppState&)> check;
};

// Replaces every {P} with the profile key and every {D} with the data directory; for example,
// "subscribers/{P}/guide.json" becomes subscribers/ followed by the key and /guide.json.
std::string fill(std::string text, const std::string& data) {
  for (auto [from, to] : {std::pair<std::string, std::string>{"{P}", kUser}, {"{D}", data}}) {
    // Each search restarts from the beginning of the text after a replacement.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from)) text.replace(at, from.size(), to);
  }
  return text;
}

TEST(StateStartup, DataDirectoriesGiveStateOrError) {
#ifdef _WIN32
  GTEST_SKIP() << "the expected texts name files with '/' and Linux's errno texts";
#endif
  // Registry naming the user profile as active, with no tokens stored for it.
  const std::string profiles_active_no_tokens =
      R"({"active":"{P}","profiles":{"{P}":)" + kUserCredentials + "}}";
  const std::vector<StartupCase> cases = {
      {"empty", {}, {}, "", [](const AppState& s) {
         auto& f = s.fields();
         EXPECT_FALSE(f.account_summary.get());
         EXPECT_FALSE(f.access_token_cell->get());
         EXPECT_FALSE(s.active_profile_dir());
         EXPECT_TRUE(f.backup_sets.get().empty());
         EXPECT_EQ(f.guide.get(), GuideRecord{});
         auto settings = s.current_settings();
         EXPECT_EQ(settings.preferred_language, "en");
         EXPECT_TRUE(settings.schedule_enabled);
         EXPECT_FALSE(settings.notifications_enabled);
         EXPECT_EQ(settings.backup_hour, 2);
         EXPECT_FALSE(f.legacy_migration_pending);
         EXPECT_FALSE(f.authenticated.get());
         EXPECT_FALSE(s.current_operation());
         EXPECT_EQ(f.local_api_token.size(), 64u);
       }},
      {"active profile without tokens falls back to credentials.json",
       {{"profiles.json", profiles_active_no_tokens},
        {"credentials.json", R"({"device_id":"other-dev","user_id":"x","user_email":"x@example.com"})"}},
       {{"tokens", kLegacyTokens}},
       "",
       [](const AppState& s) {
         EXPECT_EQ(s.fields().device_id.get(), "other-dev");
         EXPECT_FALSE(s.active_profile_dir());
         EXPECT_EQ(s.fields().access_token_cell->get(), "old-acc");
         EXPECT_TRUE(s.fields().legacy_migration_pending);
       }},
      {"active profile with tokens",
       {{"profiles.json", profiles_active_no_tokens},
        {"subscribers/{P}/backup_sets.json",
         R"({"backup_sets":[{"id":"p1","name":"Docs","paths":[],"exclude_patterns":[],"schedule_type":"manual","retention_days":30,"status":"running","total_size":0,"file_count":0}]})"}},
       {{"tokens-{P}", kTokens}},
       "",
       [](const AppState& s) {
         EXPECT_EQ(s.active_profile_dir(), kUser);
         EXPECT_EQ(s.fields().access_token_cell->get(), "acc");
         EXPECT_EQ(s.fields().refresh_token_cell->get(), "ref");
         EXPECT_EQ(s.fields().device_id.get(), "dev-1");
         EXPECT_EQ(s.fields().policy_cursor.get(), 7u);
         EXPECT_EQ(s.token_profile(), kUser);
         auto plans = s.fields().backup_sets.get();
         ASSERT_EQ(plans.size(), 1u);
         EXPECT_EQ(plans[0].status, "error");
         auto summary = s.fields().account_summary.get();
         ASSERT_TRUE(summary);
         EXPECT_EQ(summary->subscriber_type, "user");
         EXPECT_FALSE(summary->organization_id);
         EXPECT_FALSE(s.fields().legacy_migration_pending);
       }},
      {"profile directory with only the older tokens",
       {{"credentials.json", kUserCredentials}},
       {{"tokens", kLegacyTokens}},
       "",
       [](const AppState& s) {
         EXPECT_EQ(s.active_profile_dir(), kUser);
         EXPECT_EQ(s.fields().access_token_cell->get(), "old-acc");
         EXPECT_FALSE(s.fields().legacy_migration_pending);
       }},
      {"organisation only",
       {{"credentials.json", R"({"organization_id":"o1","organization_name":"Acme"})"}},
       {},
       "",
       [](const AppState& s) {
         auto summary = s.fields().account_summary.get();
         ASSERT_TRUE(summary);
         EXPECT_EQ(summary->subscriber_type, "organization");
         EXPECT_EQ(summary->subscriber_id, "o1");
         EXPECT_EQ(summary->subscriber_name, "Acme");
         EXPECT_EQ(summary->organization_id, "o1");
         EXPECT_EQ(summary->user_id, "");
       }},
      {"device id only",
       {{"credentials.json", R"({"device_id":"d9"})"}},
       {},
       "",
       [](const AppState& s) {
         EXPECT_FALSE(s.fields().account_summary.get());
         EXPECT_EQ(s.fields().device_id.get(), "d9");
       }},
      {"damaged settings", {{"settings.json", "{\"settings\":"}}, {}, "{D}/settings.json is damaged and was left untouched: ", {}},
      {"damaged profiles", {{"profiles.json", "[]"}}, {}, "{D}/profiles.json is damaged and was left untouched: ", {}},
      {"guide of another schema",
       {{"credentials.json", kUserCredentials},
        {"subscribers/{P}/guide.json", R"({"schema_version":2,"wizard":"pending","tours_seen":[]})"}},
       {},
       "{D}/subscribers/{P}/guide.json has schema version 2, this build reads version 1",
       {}},
      {"short master key",
       {{"credentials.json", kUserCredentials}},
       {{"cmk-{P}", "AAAAAAAAAAAAAAAAAAAAAA=="}},
       "Secure storage entry cmk-{P} holds 16 bytes instead of a 32-byte key",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateFixture fx;
    const std::string data = fx.data().string();
    // Placeholders are filled in both the path and the content.
    for (const auto& [path, text] : c.files) write_file(fx.data() / fill(path, data), fill(text, data));
    for (const auto& [entry, text] : c.entries) fx.secure->put_stored_value(fill(entry, data), text);
    // Snapshot used to show that a failed load wrote nothing.
    auto before = tree(fx.data());
    auto loaded = fx.load();
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << loaded.error().message();
      EXPECT_TRUE(fs::exists(fx.data() / "local-api-token"));
      c.check(*loaded);
    } else {
      ASSERT_FALSE(loaded);
      const std::string expected = fill(c.error, data);
      if (expected.ends_with(": ")) {
        EXPECT_TRUE(loaded.error().message().starts_with(expected)) << loaded.error().message();
      } else {
        EXPECT_EQ(loaded.error().message(), expected);
      }
      EXPECT_EQ(tree(fx.data()), before);
    }
  }
}

TEST(StateStartup, ConfigurationSeedsDefaultsAndWarnsAboutTls) {
  StateFixture fx;
  // 5,000,000 bits per second becomes 5.0 Mbps in the seeded settings.
  fx.config.backup.bandwidth_limit_bps = 5'000'000;
  // Disabling TLS verification is ignored with a warning, which is the only log line.
  fx.config.server.verify_tls = false;
  LogCapture log;
  auto state = fx.state();
  EXPECT_EQ(state.current_settings().bandwidth_limit_mbps, 5.0f);
  EXPECT_EQ(log.messages(), std::vector<std::string>{
                                "verify_tls=false was ignored because certificate bypass is disabled in release builds"});
}

TEST(StateStartup, CopiesShareOneStateAndRunQueueKeepsItsOwner) {
  StateFixture fx;
  auto a = fx.state();
  // A copy shares the same underlying state: a change made through a is seen through b.
  AppState b = a;
  a.fields().verified = true;
  EXPECT_TRUE(b.fields().verified);
  // Queue owned by p-a, holding x then y.
  b.replace_run_queue(std::string("p-a"), {"x", "y"});
  EXPECT_EQ(a.next_queued_run(std::string("p-a")), "x");
  // Reading the next run does not consume it: x comes back twice.
  EXPECT_EQ(a.next_queued_run(std::string("p-a")), "x");
  b.enqueue_run("z");
  // A different owner sees no queued run.
  EXPECT_EQ(a.next_queued_run(std::string("p-b")), std::nullopt);
  a.enqueue_run("w");
  // After w is enqueued through a, it is the next run for p-a.
  EXPECT_EQ(a.next_queued_run(std::string("p-a")), "w");
}

}  // namespace
}  // namespace ormavel::daemon::state::testing
