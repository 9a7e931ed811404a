/*
 * Tests the auth sync (refresh_auth_state): how /device/me answers and the token refresh change
 * the authenticated and reauth flags, plus quota and subscription updates, adoption of remote
 * backup sets, master-key escrow, stale answers and the no-token case. FollowUpsGuard installs the
 * default sync follow-ups for a test and restores the previous set afterwards, so a test that
 * replaces them leaves no trace. SyncTest signs an account in at construction, and its helpers
 * read the live token cells so they can be compared with the stored tokens.
 */
#include <gtest/gtest.h>

#include <thread>

#include "auth/sync.h"
#include "auth_test_support.h"
#include "log_capture.h"
#include "ormavel/core/crypto/keys.h"

namespace auth_test {
namespace {

using ormavel::cloudsim::ScriptedFault;

// Searches every captured line, not just the first.
bool logged(const LogCapture& log, const std::string& message) {
  const auto messages = log.messages();
  return std::find(messages.begin(), messages.end(), message) != messages.end();
}

// Puts the sync's follow-ups back when a test ends.
struct FollowUpsGuard {
  // The default member initializer installs the defaults and keeps whatever was installed before,
  // for the destructor to put back.
  auth::SyncFollowUps previous = auth::install_sync_follow_ups(auth::SyncFollowUps::defaults());
  ~FollowUpsGuard() { auth::install_sync_follow_ups(std::move(previous)); }
};

struct SyncTest : SimFixture, ::testing::Test {
  // Initialized before the constructor body, so build() and the sign-in already use the default
  // follow-ups.
  FollowUpsGuard follow_ups_guard;
  std::string profile;

  SyncTest() {
    build();
    profile = sign_in_account();
  }
  bool sync() { return auth::refresh_auth_state(*app); }
  std::optional<std::string> access() { return app->fields().access_token_cell->get(); }
  std::optional<std::string> refresh() { return app->fields().refresh_token_cell->get(); }
};

TEST_F(SyncTest, AnswersOfTheDeviceContextAndOfTheRefresh) {
  struct Case {
    std::string name;
    std::vector<ScriptedFault> faults;
    bool result;
    bool authenticated;
    bool reauth_required;
    bool tokens_rotated;
  };
  // 401 or 403 from /device/me triggers one refresh and a retry. A refused refresh sets
  // reauth_required, while an unavailable one does not. Service errors, no answer or an unreadable
  // body fail the sync but keep authenticated and the tokens.
  const std::vector<Case> cases = {
      {"accepted", {}, true, true, false, false},
      {"401 then a refresh", {ScriptedFault::unauthorized_once("GET", "/device/me")}, true, true, false, true},
      {"403 then a refresh", {ScriptedFault::answer("GET", "/device/me", 403)}, true, true, false, true},
      {"refresh refused",
       {ScriptedFault::answer("GET", "/device/me", 401), ScriptedFault::answer("POST", "/auth/refresh", 401)},
       false, false, true, false},
      {"refresh unavailable",
       {ScriptedFault::answer("GET", "/device/me", 401), ScriptedFault::answer("POST", "/auth/refresh", 503)},
       false, false, false, false},
      {"401 again after the refresh",
       {every(ScriptedFault::answer("GET", "/device/me", 401))}, false, true, false, true},
      {"service down", {ScriptedFault::answer("GET", "/device/me", 500)}, false, true, false, false},
      {"no answer", {every(ScriptedFault::drop("GET", "/device/me"))}, false, true, false, false},
      {"unreadable answer", {ScriptedFault::answer("GET", "/device/me", 200, "[")}, false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a successful sync, which also clears any reauth flag left by the case
    // before.
    ASSERT_TRUE(sync());
    const auto before = stored_tokens(profile);
    for (const auto& fault : c.faults) sim->add_fault(fault);
    sim->clear_requests();
    EXPECT_EQ(sync(), c.result);
    EXPECT_EQ(app->fields().authenticated.get(), c.authenticated);
    EXPECT_EQ(app->fields().reauth_required.load(), c.reauth_required);
    // A sync asks for a refresh at most once.
    EXPECT_LE(sim->requests_to("POST", "/auth/refresh").size(), 1u);
    const auto after = stored_tokens(profile);
    ASSERT_TRUE(after);
    // Whatever happened, the stored tokens mirror the token cells.
    EXPECT_EQ(after->access_token, access());
    EXPECT_EQ(after->refresh_token, refresh());
    EXPECT_EQ(*after != *before, c.tokens_rotated);
    sim->clear_faults();
  }
  // A clean sync after the cases clears reauth_required again.
  EXPECT_TRUE(sync());
  EXPECT_FALSE(app->fields().reauth_required.load());
}

TEST_F(SyncTest, RefusedRefreshKeepsTheCredentialsAndShowsReauthentication) {
  const auto before = stored_tokens(profile);
  sim->add_fault(every(ScriptedFault::answer("GET", "/device/me", 401)));
  sim->add_fault(every(ScriptedFault::answer("POST", "/auth/refresh", 400)));
  LogCapture log;
  // A refused refresh shows reauthentication while the daemon stays connected, keeps the stored
  // credentials and refuses new operations.
  const json::Value status = parsed(call("POST", "/api/status/sync"));
  EXPECT_TRUE(flag(status, "reauth_required"));
  EXPECT_FALSE(flag(status, "authenticated"));
  EXPECT_TRUE(flag(status, "connected"));
  EXPECT_FALSE(app->fields().verified.load());
  EXPECT_EQ(stored_tokens(profile), before);
  EXPECT_FALSE(app->begin_operation({"backup"}));
  EXPECT_TRUE(logged(log, "Stored refresh token was refused; sign-in required (credentials kept)"));
}

TEST_F(SyncTest, QuotaAndSubscriptionAreApplied) {
  ormavel::cloudsim::SubscriberSetup setup{"user", "Simulated subscriber", 123456};
  setup.retention_days_min = 7;
  setup.retention_days_max = 90;
  // Quota and retention set at the service reach the status and are written into the profile's
  // stored quota_bytes.
  ASSERT_TRUE(sim->model().set_subscription(sim->account().subscriber_id, setup));
  const json::Value status = parsed(call("POST", "/api/status/sync"));
  EXPECT_EQ(number(status, "quota_total"), 123456u);
  EXPECT_EQ(json::to_text(*status.find("subscription")), R"({"retention_days_min":7,"retention_days_max":90})");
  const auto stored = store::load_profiles(config);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->profiles.at(profile).quota_bytes, 123456u);
}

TEST_F(SyncTest, AdoptionRunsUntilItSucceedsOnceForTheProfile) {
  int calls = 0;
  auto follow_ups = auth::SyncFollowUps::defaults();
  // The adoption hook counts its calls and adds one plan with id "adopted".
  follow_ups.adopt_remote_backup_sets = [&](std::vector<state::BackupSetData>& plans,
                                            std::vector<ormavel::core::api::BackupSet>, const std::optional<std::string>&) {
    ++calls;
    plans.emplace_back().id = "adopted";
    return std::size_t{1};
  };
  auth::install_sync_follow_ups(follow_ups);
  // Reset so the sync performs the binding check that the sign-in already completed.
  app->fields().binding_checked = false;
  LogCapture log;

  // A failed /backup-sets fetch leaves the sync successful but skips adoption, so binding_checked
  // stays false and the next sync tries again.
  sim->add_fault(ScriptedFault::answer("GET", "/backup-sets", 500));
  EXPECT_TRUE(sync());
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(app->fields().binding_checked.load());

  EXPECT_TRUE(sync());
  EXPECT_TRUE(sync());
  // After one successful adoption, binding_checked blocks further calls: three syncs, one call.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(app->fields().binding_checked.load());
  auto saved = store::load_backup_sets(config, profile);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ(saved->front().id, "adopted");
  EXPECT_TRUE(logged(log, "Adopted 1 backup set(s) the control plane already held for this device"));
}

// A plan created at the service for this device becomes one local plan. The second round, with the
// binding check reset, adds no duplicate, and the 600-second scan interval becomes 10 minutes.
TEST_F(SyncTest, TheDevicesCloudPlansBecomeLocalPlansOnce) {
  ormavel::core::api::CreateRemoteBackupSet set;
  set.device_id = app->device_id().value_or("");
  set.name = "Photos";
  set.paths = {"D:\\Photos"};
  set.schedule.mode = "continuous";
  set.schedule.scan_interval_seconds = 600;
  set.encryption.client_master_key_id = std::string(32, 'a');
  const auto created = sim->model().create_backup_set(access().value_or(""), set);
  ASSERT_TRUE(created);
  for (int round = 0; round < 2; ++round) {
    app->fields().binding_checked = false;
    EXPECT_TRUE(sync());
    const auto saved = store::load_backup_sets(config, profile);
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->size(), 1u) << round;
    EXPECT_EQ(saved->front().remote_backup_set_id, created->id);
    EXPECT_EQ(saved->front().name, "Photos");
    EXPECT_EQ(saved->front().schedule_type, "continuous");
    EXPECT_EQ(saved->front().schedule_interval_minutes, 10u);
  }
}

TEST(SyncEscrow, TheCachedMasterKeyIsStoredWhenTheServiceLacksIt) {
  FollowUpsGuard guard;
  SimFixture f;
  const auto key = ormavel::core::crypto::generate_key();
  const std::string profile = store::profile_dir_name("user", f.sim->account().subscriber_id);
  // The key is stored before build(), so the daemon finds it cached at sign-in and escrows it. The
  // service then holds one key with the id derived from it.
  ASSERT_TRUE(store::store_subscriber_master_key(*f.secure, profile, key));
  f.build();
  f.sign_in_account();
  EXPECT_TRUE(f.app->fields().keys_escrowed.load());

  auto token = f.app->fields().access_token_cell->get();
  auto keys = f.sim->model().list_keys(*token);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(keys->front().key_id, ormavel::core::crypto::cmk_id(key));
}

// A key store that failed is tried again by the next sync, and the key
// counts as escrowed only once the service holds it.
TEST(SyncEscrow, AFailedKeyStoreIsRetriedByTheNextSync) {
  FollowUpsGuard guard;
  SimFixture f;
  const auto key = ormavel::core::crypto::generate_key();
  const std::string profile = store::profile_dir_name("user", f.sim->account().subscriber_id);
  ASSERT_TRUE(store::store_subscriber_master_key(*f.secure, profile, key));
  f.build();
  // The fault applies once, so only the first key upload fails.
  f.sim->add_fault(ScriptedFault::answer("PUT", "/keys/:key_id", 500, "down"));
  f.sign_in_account();
  const auto held_keys = [&] {
    auto keys = f.sim->model().list_keys(f.app->fields().access_token_cell->get().value_or(""));
    return keys ? keys->size() : 0u;
  };
  EXPECT_EQ(f.sim->requests_to("PUT", "/keys/:key_id").size(), 1u);
  EXPECT_FALSE(f.app->fields().keys_escrowed.load());
  EXPECT_EQ(held_keys(), 0u);

  // The next sync retries the upload. Only once the service holds the key does keys_escrowed turn
  // true.
  EXPECT_TRUE(auth::refresh_auth_state(*f.app));
  EXPECT_EQ(f.sim->requests_to("PUT", "/keys/:key_id").size(), 2u);
  EXPECT_TRUE(f.app->fields().keys_escrowed.load());
  EXPECT_EQ(held_keys(), 1u);

  // Once escrowed, a sync does not store it again.
  EXPECT_TRUE(auth::refresh_auth_state(*f.app));
  EXPECT_EQ(f.sim->requests_to("PUT", "/keys/:key_id").size(), 2u);
}

TEST_F(SyncTest, AnAnswerFetchedWithReplacedTokensIsDiscarded) {
  sim->add_fault(ScriptedFault::hold("GET", "/device/me"));
  std::optional<bool> result;
  std::thread run([&] { result = sync(); });
  while (sim->held_calls() == 0) std::this_thread::yield();
  // Replacing the token mid-request makes the held answer stale.
  app->fields().authenticated.set(false);
  app->fields().access_token_cell->set("replaced");
  LogCapture log;
  sim->release_holds();
  run.join();
  // The stale answer is discarded, the sync reports failure and authenticated stays false.
  EXPECT_EQ(result, false);
  EXPECT_FALSE(app->fields().authenticated.get());
  EXPECT_TRUE(logged(log, "Discarding stale /device/me response after auth transition"));
}

TEST_F(SyncTest, WithoutAnAccessTokenNothingIsAsked) {
  app->fields().access_token_cell->set(std::nullopt);
  sim->clear_requests();
  // Without an access token the sync fails at once and sends no request.
  EXPECT_FALSE(sync());
  EXPECT_FALSE(app->fields().authenticated.get());
  EXPECT_TRUE(sim->requests().empty());
}

}  // namespace
}  // namespace auth_test
