/*
 * Tests require_master_key, which resolves a subscriber's master key against the server key store.
 * A cached key is escrowed again with a single PUT. Otherwise, the keys and the subscriber's plans
 * are fetched: the key named by the newest dated plan wins, else the last key in id order is used.
 * An empty store gives a fresh key, which is escrowed before it is installed. A failure leaves the
 * cache, secure storage and server keys as they were, and reports Failed or Unreachable. Further
 * tests cover by-id key slots and concurrent resolutions.
 */
#include <algorithm>
#include <functional>
#include <thread>

#include "cloud_test_support.h"

namespace ormavel::daemon::state::testing {
namespace {

const MasterKey K1 = key_of(1);
const MasterKey K2 = key_of(2);
// Request lines as cloud.seen reports them for the key listing and the subscriber-scope plan
// listing.
const std::string kKeys = "GET /api/v1/keys";
const std::string kPlans = "GET /api/v1/backup-sets?scope=subscriber";

// Each case names the cached key, how the server is set up, and whether a local plan is linked. It
// also gives the expected error prefix and the requests.
struct KeyCase {
  const char* name;
  std::optional<MasterKey> cached;
  // Puts the key store and the plans in place; answers the key expected (none: a fresh key).
  std::function<std::optional<MasterKey>(Cloud&)> arrange;
  bool local_plan_linked = false;
  std::string error;                  // expected message prefix; empty: success
  std::vector<std::string> requests;  // "PUT" for the one escrow request
};

TEST(StateMasterKey, ResolutionAgainstTheKeyStore) {
  const std::string id1 = core::crypto::cmk_id(K1), id2 = core::crypto::cmk_id(K2);
  // The key store answers by id, so which of K1 and K2 comes first depends on their ids.
  const MasterKey& first = id1 < id2 ? K1 : K2;
  const MasterKey& last = id1 < id2 ? K2 : K1;
  auto nothing = [](Cloud&) { return std::optional<MasterKey>(); };
  const std::vector<KeyCase> cases = {
      {"cached key is escrowed again", K1, [](Cloud&) { return std::optional(K1); }, false, "", {"PUT"}},
      {"newest plan's key wins over the last key",
       std::nullopt,
       [&](Cloud& c) {
         c.deposit(K1);
         c.deposit(K2);
         // last's plan is dated January and first's is dated February. The undated plan for last
         // does not count as newer, so first wins.
         c.add_plan(core::crypto::cmk_id(last), "2025-01-01T00:00:00Z");
         c.add_plan(core::crypto::cmk_id(first), "2025-02-01T00:00:00Z");
         c.add_plan(core::crypto::cmk_id(last), std::nullopt);
         return std::optional(first);
       },
       false, "", {kKeys, kPlans}},
      {"no matching plan takes the last key",
       std::nullopt,
       [&](Cloud& c) {
         c.deposit(K1);
         c.deposit(K2);
         // The only plan for a stored key has no date, and the dated plan names an unknown id, so
         // the last key in id order is taken.
         c.add_plan(core::crypto::cmk_id(first), std::nullopt);
         c.add_plan("other", "2025-01-01T00:00:00Z");
         return std::optional(last);
       },
       false, "", {kKeys, kPlans}},
      {"malformed key",
       std::nullopt,
       [](Cloud& c) {
         // A 200 answer with a key that does not decode gives the same key-store error, and no
         // plan request follows.
         c.sim->add_fault(cloudsim::ScriptedFault::answer("GET", "/keys", 200, R"({"data":[{"key_id":"x","key":"AAAA"}]})"));
         return std::optional<MasterKey>();
       },
       false, "Could not reach the key store on the server: ", {kKeys}},
      {"empty store but a cloud plan names a key",
       std::nullopt,
       [&](Cloud& c) {
         // The store is empty but a plan names K1's id, so no fresh key is made and the recovery
         // error is returned.
         c.add_plan(id1, std::nullopt);
         return std::optional<MasterKey>();
       },
       false, "Recovery key unavailable. Import your recovery phrase before using existing backups.",
       {kKeys, kPlans}},
      {"empty store but a local plan is linked", std::nullopt, nothing, true,
       "Recovery key unavailable. Import your recovery phrase before using existing backups.", {kKeys, kPlans}},
      {"new key is escrowed before it is installed", std::nullopt, nothing, false, "", {kKeys, kPlans, "PUT"}},
      {"new key whose escrow fails is dropped",
       std::nullopt,
       [](Cloud& c) {
         // The escrow PUT fails with 500, so the fresh key is also not installed locally.
         c.sim->add_fault(cloudsim::ScriptedFault::answer("PUT", "/keys/:key_id", 500));
         return std::optional<MasterKey>();
       },
       false, "Could not reach the key store on the server: ", {kKeys, kPlans, "PUT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cloud cloud;
    ASSERT_TRUE(cloud.sim);
    const std::optional<MasterKey> expected = c.arrange(cloud);
    const std::vector<MasterKey> server_keys = cloud.stored_keys();
    // The server keys are captured and the request log is cleared, so only the requests made by
    // the resolution are compared.
    cloud.sim->clear_requests();
    StateFixture fx;
    fx.config.server.api_url = cloud.sim->api_url();
    auto state = fx.state();
    const std::string profile = user_profile();
    sign_in_to(state, cloud, profile);
    if (c.cached) state.fields().master_key.set(*c.cached);
    if (c.local_plan_linked) {
      BackupSetData linked;
      linked.remote_backup_set_id = "remote";
      // A local set with a remote id counts as a linked plan, which blocks creating a new key when
      // the store is empty.
      state.fields().backup_sets.set({linked});
    }
    auto result = state.require_master_key();
    EXPECT_EQ(cloud.seen(), c.requests);
    if (!c.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().message().starts_with(c.error)) << result.error().message();
      EXPECT_EQ(result.error().kind, MasterKeyError::Kind::Failed);
      // On failure, the cache keeps whatever was set before, no cmk entry is written for the
      // profile, and the server keys stay the same.
      EXPECT_EQ(state.cached_master_key(), c.cached);
      EXPECT_FALSE(fx.secure->stored_value("cmk-" + profile));
      EXPECT_EQ(cloud.stored_keys(), server_keys);
      continue;
    }
    ASSERT_TRUE(result) << result.error().message();
    if (expected) {
      EXPECT_EQ(*result, *expected);
    }
    EXPECT_EQ(state.cached_master_key(), *result);
    const auto puts = cloud.sim->requests_to("PUT", "/keys/:key_id");
    if (!puts.empty()) {
      // An escrow PUT targets the resolved key's id and leaves that key on the server.
      EXPECT_EQ(puts.back().path, "/api/v1/keys/" + core::crypto::cmk_id(*result));
      const auto after = cloud.stored_keys();
      EXPECT_NE(std::find(after.begin(), after.end(), *result), after.end());
    }
    if (!c.cached) {
      // A key that was not cached becomes the profile's active key, and each server key gets its
      // own by-id slot.
      EXPECT_EQ(fx.secure->load_subscriber_cmk(profile).value(),
                std::vector<std::uint8_t>(result->bytes().begin(), result->bytes().end()));
      for (const auto& key : server_keys) {
        EXPECT_TRUE(fx.secure->stored_value("cmk-" + profile + "-key-" + core::crypto::cmk_id(key)));
      }
      if (server_keys.empty()) {
        ASSERT_EQ(puts.size(), 1u);
        // With an empty store, the one PUT leaves the server holding only the new key.
        EXPECT_EQ(cloud.stored_keys(), std::vector{*result});
      }
    }
  }
}

TEST(StateMasterKey, UnreachableKeyStoreKeepsTheCachedKey) {
  Cloud cloud;
  ASSERT_TRUE(cloud.sim);
  StateFixture fx;
  fx.config.server.api_url = cloud.sim->api_url();
  // Stopping the simulator makes the key store unreachable, which gives the Unreachable kind
  // instead of Failed, and K1 stays cached.
  cloud.sim->stop();
  auto state = fx.state();
  sign_in_to(state, cloud, user_profile());
  state.fields().master_key.set(K1);
  auto result = state.require_master_key();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, MasterKeyError::Kind::Unreachable);
  EXPECT_TRUE(result.error().message().starts_with("Could not reach the key store on the server: "));
  EXPECT_EQ(state.cached_master_key(), K1);
}

TEST(StateMasterKey, SlotsById) {
  StateFixture fx;
  auto state = fx.state();
  // Before sign-in, install refuses and writes no secure storage entry.
  EXPECT_EQ(state.install_master_key(K1).error(), "No authenticated subscriber profile");
  EXPECT_EQ(fx.secure->memory().entry_count(), 0u);
  const std::string profile = user_profile();
  sign_in(state, profile);
  ASSERT_TRUE(state.install_master_key(K1));
  const int loads = fx.secure->memory().calls(platform::SecureStoreOperation::Read, "cmk-");
  EXPECT_EQ(state.load_active_master_key(core::crypto::cmk_id(K1)).value(), K1);
  // The read count does not change, so loading K1 by its id after install is answered without
  // reading secure storage.
  EXPECT_EQ(fx.secure->memory().calls(platform::SecureStoreOperation::Read, "cmk-"), loads);
  // A by-id slot whose key has another id gives no key.
  ASSERT_TRUE(fx.secure->store_subscriber_cmk(profile + "-key-" + core::crypto::cmk_id(K2), K1.bytes()));
  // A slot whose key id does not match gives success with no key, not an error.
  EXPECT_EQ(state.load_active_master_key(core::crypto::cmk_id(K2)).value(), std::nullopt);
}

}  // namespace
}  // namespace ormavel::daemon::state::testing

namespace ormavel::daemon::state::testing {
namespace {

TEST(StateMasterKey, ConcurrentResolutionsCreateOneKey) {
  Cloud cloud;
  ASSERT_TRUE(cloud.sim);
  StateFixture fx;
  fx.config.server.api_url = cloud.sim->api_url();
  auto state = fx.state();
  sign_in_to(state, cloud, user_profile());
  std::optional<MasterKey> results[2];
  std::thread threads[2];
  // Calling value on each result means neither concurrent resolution may fail.
  for (int i = 0; i < 2; ++i) threads[i] = std::thread([&, i] { results[i] = state.require_master_key().value(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(results[0], results[1]);
  // The second resolution finds the first one's key and escrows that same key.
  const auto puts = cloud.sim->requests_to("PUT", "/keys/:key_id");
  // Two PUTs are expected: one for the key created and one for escrowing that same key again.
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].target, puts[1].target);
  EXPECT_EQ(cloud.stored_keys(), std::vector{*results[0]});
}

}  // namespace
}  // namespace ormavel::daemon::state::testing
