#include <thread>

#include "http_test_server.h"
#include "ormavel/core/crypto/keys.h"
#include "ormavel/core/encoding.h"
#include "state_test_support.h"

namespace ormavel::daemon::state::testing {
namespace {

MasterKey key_of(std::uint8_t byte) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(byte);
  return MasterKey(bytes);
}

std::string b64(const MasterKey& k) {
  return core::base64_encode(std::string_view(reinterpret_cast<const char*>(k.bytes().data()), 32));
}

std::string plan_json(const std::string& id, std::optional<std::string> at, std::optional<std::string> key_id) {
  std::string out = R"({"id":")" + id + R"(","name":")" + id + "\"";
  if (at) out += R"(,"last_snapshot_at":")" + *at + "\"";
  if (key_id) out += R"(,"client_master_key_id":")" + *key_id + "\"";
  return out + "}";
}

const MasterKey K1 = key_of(1);
const MasterKey K2 = key_of(2);
const std::string kKeys = "GET /v1/keys";
const std::string kPlans = "GET /v1/backup-sets?scope=subscriber";

struct KeyCase {
  const char* name;
  std::optional<MasterKey> cached;
  std::vector<std::string> server_keys;  // Base64 texts in answer order
  std::vector<std::string> plans;
  bool local_plan_linked = false;
  int put_status = 200;
  std::optional<MasterKey> expected;  // none: a fresh key
  std::string error;                  // expected message prefix; empty: success
  std::vector<std::string> requests;  // "PUT" for the one escrow request
};

TEST(StateMasterKey, ResolutionAgainstTheKeyStore) {
  const std::string id1 = core::crypto::cmk_id(K1), id2 = core::crypto::cmk_id(K2);
  const std::vector<KeyCase> cases = {
      {"cached key is escrowed again", K1, {}, {}, false, 200, K1, "", {"PUT"}},
      {"newest plan's key wins", std::nullopt, {b64(K1), b64(K2)},
       {plan_json("p1", "2025-01-01T00:00:00Z", id2), plan_json("p2", "2025-02-01T00:00:00Z", id1),
        plan_json("p3", std::nullopt, id2)},
       false, 200, K1, "", {kKeys, kPlans}},
      {"no matching plan takes the last key", std::nullopt, {b64(K1), b64(K2)},
       {plan_json("p1", std::nullopt, id1), plan_json("p2", "2025-01-01T00:00:00Z", "other")},
       false, 200, K2, "", {kKeys, kPlans}},
      {"malformed key", std::nullopt, {"AAAA"}, {}, false, 200, std::nullopt,
       "Could not reach the key store on the server: ", {kKeys}},
      {"empty store but a cloud plan names a key", std::nullopt, {}, {plan_json("p", std::nullopt, id1)}, false, 200,
       std::nullopt, "Recovery key unavailable. Import your recovery phrase before using existing backups.",
       {kKeys, kPlans}},
      {"empty store but a local plan is linked", std::nullopt, {}, {}, true, 200, std::nullopt,
       "Recovery key unavailable. Import your recovery phrase before using existing backups.", {kKeys, kPlans}},
      {"new key is escrowed before it is installed", std::nullopt, {}, {}, false, 200, std::nullopt, "",
       {kKeys, kPlans, "PUT"}},
      {"new key whose escrow fails is dropped", std::nullopt, {}, {}, false, 500, std::nullopt,
       "Could not reach the key store on the server: ", {kKeys, kPlans, "PUT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_http::Server server([&](const test_http::Request& r) {
      test_http::Response out;
      out.headers = {{"Content-Type", "application/json"}};
      if (r.method == "PUT") {
        out.status = c.put_status;
        out.body = "{}";
      } else if (r.target == "/v1/keys") {
        std::string list;
        for (const auto& k : c.server_keys) list += (list.empty() ? "" : ",") + (R"({"key_id":"x","key":")" + k + "\"}");
        out.body = R"({"data":[)" + list + "]}";
      } else {
        std::string list;
        for (const auto& p : c.plans) list += (list.empty() ? "" : ",") + p;
        out.body = R"({"data":[)" + list + "]}";
      }
      return out;
    });
    StateFixture fx;
    fx.config.server.api_url = server.url();
    auto state = fx.state();
    const std::string profile = user_profile();
    sign_in(state, profile);
    state.fields().access_token_cell->set("acc");
    state.fields().refresh_token_cell->set("ref");
    if (c.cached) state.fields().master_key.set(*c.cached);
    if (c.local_plan_linked) {
      BackupSetData linked;
      linked.remote_backup_set_id = "remote";
      state.fields().backup_sets.set({linked});
    }
    auto result = state.require_master_key();
    std::vector<std::string> seen;
    for (const auto& r : server.requests()) seen.push_back(r.method == "PUT" ? "PUT" : r.method + " " + r.target);
    EXPECT_EQ(seen, c.requests);
    if (!c.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().message().starts_with(c.error)) << result.error().message();
      EXPECT_EQ(result.error().kind, MasterKeyError::Kind::Failed);
      EXPECT_EQ(state.cached_master_key(), c.cached);
      EXPECT_FALSE(fx.secure->stored_value("cmk-" + profile));
      continue;
    }
    ASSERT_TRUE(result) << result.error().message();
    if (c.expected) {
      EXPECT_EQ(*result, *c.expected);
    }
    EXPECT_EQ(state.cached_master_key(), *result);
    if (!c.cached) {
      EXPECT_EQ(fx.secure->load_subscriber_cmk(profile).value(),
                std::vector<std::uint8_t>(result->bytes().begin(), result->bytes().end()));
      for (const auto& k : c.server_keys) {
        auto key = MasterKey::from_bytes(*core::base64_decode(k));
        EXPECT_TRUE(fx.secure->stored_value("cmk-" + profile + "-key-" + core::crypto::cmk_id(*key)));
      }
      if (c.server_keys.empty()) {
        EXPECT_EQ(server.requests().back().target, "/v1/keys/" + core::crypto::cmk_id(*result));
      }
    }
  }
}

TEST(StateMasterKey, UnreachableKeyStoreKeepsTheCachedKey) {
  StateFixture fx;
  fx.config.server.api_url = "http://127.0.0.1:" + std::to_string(test_http::closed_port());
  auto state = fx.state();
  sign_in(state, user_profile());
  state.fields().access_token_cell->set("acc");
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
  EXPECT_EQ(state.install_master_key(K1).error(), "No authenticated subscriber profile");
  EXPECT_EQ(fx.secure->entry_count(), 0u);
  const std::string profile = user_profile();
  sign_in(state, profile);
  ASSERT_TRUE(state.install_master_key(K1));
  const int loads = fx.secure->calls(platform::SecureStoreOperation::LoadSubscriberCmk);
  EXPECT_EQ(state.load_active_master_key(core::crypto::cmk_id(K1)).value(), K1);
  EXPECT_EQ(fx.secure->calls(platform::SecureStoreOperation::LoadSubscriberCmk), loads);
  // A by-id slot whose key has another id gives no key.
  fx.secure->store_subscriber_cmk(profile + "-key-" + core::crypto::cmk_id(K2), K1.bytes());
  EXPECT_EQ(state.load_active_master_key(core::crypto::cmk_id(K2)).value(), std::nullopt);
}

}  // namespace
}  // namespace ormavel::daemon::state::testing

namespace ormavel::daemon::state::testing {
namespace {

TEST(StateMasterKey, ConcurrentResolutionsCreateOneKey) {
  std::mutex puts_mutex;
  std::vector<std::string> puts;
  test_http::Server server([&](const test_http::Request& r) {
    test_http::Response out;
    out.headers = {{"Content-Type", "application/json"}};
    out.body = r.method == "PUT" ? "{}" : R"({"data":[]})";
    if (r.method == "PUT") {
      std::lock_guard lock(puts_mutex);
      puts.push_back(r.target);
    }
    return out;
  });
  StateFixture fx;
  fx.config.server.api_url = server.url();
  auto state = fx.state();
  sign_in(state, user_profile());
  state.fields().access_token_cell->set("acc");
  std::optional<MasterKey> results[2];
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) threads[i] = std::thread([&, i] { results[i] = state.require_master_key().value(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(results[0], results[1]);
  // The second resolution finds the first one's key and escrows that same key.
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0], puts[1]);
}

}  // namespace
}  // namespace ormavel::daemon::state::testing
