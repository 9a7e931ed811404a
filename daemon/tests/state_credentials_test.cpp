/*
 * Tests persist_credentials, which runs under the transition lock. Tokens go to secure storage
 * under the token profile's entry, and unchanged tokens for the same profile are not written
 * again. A failed write is retried on the next call. With no profile, the plain tokens entry and
 * credentials.json are used. A sign-in whose profile is unknown is refused instead of being
 * written over the active profile's tokens.
 */
#include "state_test_support.h"

namespace ormavel::daemon::state::testing {
namespace {

using Op = platform::SecureStoreOperation;

TEST(StateCredentials, DigestSkipsUnchangedTokens) {
  StateFixture fx;
  auto state = fx.state();
  const std::string a = user_profile("a");
  const std::string b = user_profile("b");
  sign_in(state, a);
  state.fields().access_token_cell->set("acc");
  state.fields().refresh_token_cell->set("ref");
  state.fields().account_summary.set(AccountSummary{.user_id = "a", .subscriber_type = "user", .subscriber_id = "a"});
  auto persist = [&] {
    auto guard = state.lock_transitions();
    auto result = state.persist_credentials();
    EXPECT_TRUE(result) << result.error().message();
  };
  persist();
  persist();
  // Two calls with the same tokens and profile give one write; the second call is skipped.
  EXPECT_EQ(fx.secure->memory().calls(Op::Write, "tokens-"), 1);
  auto profiles = store::load_profiles(fx.config);
  ASSERT_TRUE(profiles);
  // Persisting adds the profile entry but does not make it active; quota starts at 0 and there is
  // no subscriber name.
  EXPECT_FALSE(profiles->active);
  ASSERT_TRUE(profiles->profiles.contains(a));
  EXPECT_EQ(profiles->profiles[a].quota_bytes, 0u);
  EXPECT_FALSE(profiles->profiles[a].subscriber_name);

  // The same tokens under another profile are written again, under its entry.
  store::set_active_profile_dir(state.fields().cells, b);
  state.set_token_profile(b);
  persist();
  // The same tokens under profile b count as new, so the write count rises to 2.
  EXPECT_EQ(fx.secure->memory().calls(Op::Write, "tokens-"), 2);
  EXPECT_TRUE(fx.secure->stored_value("tokens-" + b));

  // A failed store is retried by the next call.
  state.fields().refresh_token_cell->set("ref2");
  fx.secure->memory().fail(Op::Write, "tokens-", platform::CredentialError::store_error("x"));
  {
    auto guard = state.lock_transitions();
    EXPECT_TRUE(state.persist_credentials().error().message().starts_with(
        "Cannot store the sign-in tokens in secure storage: "));
  }
  fx.secure->memory().clear_failures();
  persist();
  // The count of 4 comes from the failed attempt as call 3 and the retry as call 4. The failure
  // did not mark the tokens as stored.
  EXPECT_EQ(fx.secure->memory().calls(Op::Write, "tokens-"), 4);
}

TEST(StateCredentials, NoProfileWritesLegacyEntryAndCredentialsOnly) {
  StateFixture fx;
  auto state = fx.state();
  state.fields().access_token_cell->set("acc");
  state.fields().refresh_token_cell->set("ref");
  state.fields().device_id.set("dev");
  auto guard = state.lock_transitions();
  ASSERT_TRUE(state.persist_credentials());
  EXPECT_TRUE(fx.secure->stored_value("tokens"));
  // Without a profile, no profiles.json is created; credentials.json holds the device id and has
  // no quota field.
  EXPECT_FALSE(fs::exists(fx.data() / "profiles.json"));
  auto text = read_file(fx.data() / "credentials.json");
  EXPECT_NE(text.find("\"dev\""), std::string::npos);
  EXPECT_EQ(text.find("quota_bytes\": 0"), std::string::npos);
}

TEST(StateCredentials, AnotherProfilesSignInIsNotStoredUnderTheActiveOne) {
  StateFixture fx;
  auto state = fx.state();
  const std::string first = user_profile("first");
  sign_in(state, first);
  ASSERT_TRUE(fx.secure->store_subscriber_tokens(first, "first-acc", "first-ref"));
  // A second subscriber signed in; its profile is not known yet.
  state.set_token_profile(std::nullopt);
  state.fields().access_token_cell->set("second-acc");
  state.fields().refresh_token_cell->set("second-ref");
  auto guard = state.lock_transitions();
  auto refused = state.persist_credentials();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Cannot store the sign-in tokens in secure storage: the sign-in belongs to another subscriber profile");
  // The first profile's stored tokens are untouched and credentials.json is never written.
  EXPECT_EQ(fx.secure->load_subscriber_tokens(first)->access_token, "first-acc");
  EXPECT_FALSE(fs::exists(fx.data() / "credentials.json"));
}

}  // namespace
}  // namespace ormavel::daemon::state::testing
