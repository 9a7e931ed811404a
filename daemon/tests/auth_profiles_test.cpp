/*
 * Tests subscriber profiles: a second sign-in creates a second profile, and listing, activation
 * and logout work against the stored profiles. ProfilesTest marks a backup as the current
 * operation to simulate a busy daemon, and ends it by waiting for background tasks so deferred
 * work has finished before the next assertion. The tests snapshot a profile's stored tokens and
 * compare them afterwards, to show that one subscriber's sign-in, failure or logout never rewrites
 * another profile's tokens entry. Faults injected into the simulated service drive the
 * verification, binding and storage failures.
 */
#include <gtest/gtest.h>

#include "auth_test_support.h"

namespace auth_test {
namespace {

struct ProfilesTest : SimFixture, ::testing::Test {
  ProfilesTest() { build(); }

  // A current operation makes activation, logout and approval handling take their busy paths.
  void run_operation() { app->set_current_operation(state::OperationStatus{"backup"}); }
  // Waiting for background tasks lets work held back during the operation, such as a completed
  // approval, run before the test continues.
  void end_operation() {
    app->end_operation();
    app->wait_for_background_tasks();
  }
};

TEST_F(ProfilesTest, SecondSubscriberBecomesASecondProfileAndActivationSwitches) {
  const std::string first = sign_in_account();
  // This snapshot proves later that the second sign-in left the first profile's tokens untouched.
  const auto first_tokens = stored_tokens(first);
  const std::string second = sign_in_other();
  ASSERT_NE(first, second);
  // The newest sign-in becomes the active profile.
  EXPECT_EQ(app->active_profile_dir(), second);
  EXPECT_EQ(stored_tokens(first), first_tokens);

  // Organisation keys sort before user keys.
  EXPECT_EQ(call("GET", "/api/profiles").body,
            R"([{"namespace":")" + second +
                R"(","active":true,"subscriber_type":"organization","subscriber_name":"Acme","user_email":"b@example.com","quota_bytes":5000},)"
                R"({"namespace":")" + first +
                R"(","active":false,"subscriber_type":"user","subscriber_name":"Simulated subscriber","user_email":"user@example.test","quota_bytes":0}])");

  // Activation loads that profile's tokens into the cells and verifies them with the service,
  // which sets verified.
  auto activated = call("POST", "/api/profiles/activate", R"({"namespace":")" + first + R"("})");
  EXPECT_EQ(activated.status, 200u);
  EXPECT_EQ(activated.body, R"({"success":true,"message":"Profile activated"})");
  EXPECT_EQ(app->active_profile_dir(), first);
  EXPECT_EQ(app->fields().access_token_cell->get(), first_tokens->access_token);
  EXPECT_TRUE(app->fields().verified.load());

  auto unknown = call("POST", "/api/profiles/activate", R"({"namespace":"user-0"})");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, R"({"success":false,"message":"Unknown subscriber profile"})");

  // Activation is refused with 409 and an operation_busy code while an operation runs.
  run_operation();
  auto busy = call("POST", "/api/profiles/activate", R"({"namespace":")" + second + R"("})");
  EXPECT_EQ(busy.status, 409u);
  EXPECT_EQ(busy.body, R"({"success":false,"message":"Another operation is already running","code":"operation_busy"})");
  end_operation();

  // With every /device/me dropped, activation answers 502, yet the switch to the profile has still
  // happened and verified stays false.
  sim->add_fault(every(ormavel::cloudsim::ScriptedFault::drop("GET", "/device/me")));
  auto unverified = call("POST", "/api/profiles/activate", R"({"namespace":")" + second + R"("})");
  EXPECT_EQ(unverified.status, 502u);
  EXPECT_EQ(app->active_profile_dir(), second);
  EXPECT_FALSE(app->fields().verified.load());
}

// Another subscriber's approval must never land in the active profile's
// tokens entry, whether or not an operation runs when it comes.
TEST_F(ProfilesTest, ApprovalOfAnotherSubscriberNeverReplacesTheActiveProfilesTokens) {
  // The idle pass and the busy pass share one fixture. Each pass ends by logging out the new
  // profile, activating the first and logging it out, so the next pass starts with no profiles.
  for (const bool during_operation : {false, true}) {
    SCOPED_TRACE(during_operation ? "during an operation" : "idle");
    const std::string first = sign_in_account();
    const auto first_tokens = stored_tokens(first);
    auto& model = sim->model();
    const std::string subscriber = model.add_subscriber({"user", "Other"});
    const std::string user = model.add_user("o@example.com", "Otto", subscriber);
    // Expected directory name for the new subscriber's profile.
    const std::string second = store::profile_dir_name("user", subscriber);

    const SignIn flow = start(true);
    if (during_operation) run_operation();
    ASSERT_TRUE(model.approve_device(flow.user_code, user));
    // While the operation runs, the approval stays pending and the active profile and token are
    // unchanged. The approval also does not ask the running operation to cancel.
    if (during_operation) {
      EXPECT_EQ(poll_status(flow.device_code), "pending");
      EXPECT_EQ(app->active_profile_dir(), first);
      EXPECT_EQ(app->fields().access_token_cell->get(), first_tokens->access_token);
      EXPECT_FALSE(app->fields().cancel_requested.load());
      end_operation();
    }
    // Once the operation has ended, the same poll completes the approval into the new profile.
    EXPECT_EQ(poll_status(flow.device_code), "approved");
    EXPECT_EQ(app->active_profile_dir(), second);
    EXPECT_EQ(stored_tokens(first), first_tokens);
    auto second_tokens = stored_tokens(second);
    ASSERT_TRUE(second_tokens);
    EXPECT_EQ(second_tokens->access_token, app->fields().access_token_cell->get());
    EXPECT_EQ(call("POST", "/api/auth/logout").status, 200u);
    EXPECT_EQ(call("POST", "/api/profiles/activate", R"({"namespace":")" + first + R"("})").status, 200u);
    EXPECT_EQ(call("POST", "/api/auth/logout").status, 200u);
  }
}

TEST_F(ProfilesTest, AnApprovalNotYetBoundToItsProfileIsNeverStoredUnderTheActiveOne) {
  const std::string first = sign_in_account();
  const auto first_tokens = stored_tokens(first);
  auto& model = sim->model();
  const std::string user = model.add_user("o@example.com", "Otto", model.add_subscriber({"user", "Other"}));
  const SignIn flow = start(true);
  ASSERT_TRUE(model.approve_device(flow.user_code, user));

  // A failing /device/me leaves the approval unbound to a profile: the poll stays pending even
  // though the access cell already holds the new token.
  sim->add_fault(every(ormavel::cloudsim::ScriptedFault::answer("GET", "/device/me", 500)));
  EXPECT_EQ(poll_status(flow.device_code), "pending");
  EXPECT_NE(app->fields().access_token_cell->get(), first_tokens->access_token);
  {
    // Persisting under the transition lock is refused, because the new tokens have no profile yet.
    auto transition = app->lock_transitions();
    EXPECT_FALSE(app->persist_credentials());
  }
  EXPECT_EQ(stored_tokens(first), first_tokens);

  // A sync that cannot store the new sign-in ends the flow with its error.
  sim->clear_faults();
  // A corrupt profiles.json makes storing the new sign-in fail, so the poll ends the flow with
  // status error and the daemon's state error text.
  write_file(data() / "profiles.json", "{");
  const json::Value failed = poll(flow.device_code);
  EXPECT_EQ(text_of(failed, "status"), "error");
  EXPECT_EQ(text_of(failed, "error"), app->state_error().value_or("none"));
  EXPECT_FALSE(app->has_pending_sign_in());
  EXPECT_EQ(stored_tokens(first), first_tokens);
}

// Logout during an operation is refused but requests cancellation, and the stored tokens survive.
// Once the operation ends, logout clears the tokens, cells, summary, master key, pending flow,
// profiles list and credentials file.
TEST_F(ProfilesTest, LogoutClearsTheProfileOrIsRefusedDuringAnOperation) {
  const std::string profile = sign_in_account();
  const SignIn pending = start(true);

  run_operation();
  auto busy = call("POST", "/api/auth/logout");
  EXPECT_EQ(busy.status, 409u);
  EXPECT_EQ(busy.body, R"({"success":false,"message":"Another operation is already running","code":"operation_busy"})");
  EXPECT_TRUE(app->fields().cancel_requested.load());
  EXPECT_TRUE(stored_tokens(profile));
  end_operation();

  auto done = call("POST", "/api/auth/logout");
  EXPECT_EQ(done.status, 200u);
  EXPECT_EQ(done.body, R"({"success":true})");
  EXPECT_FALSE(stored_tokens(profile));
  EXPECT_FALSE(app->active_profile_dir());
  EXPECT_FALSE(app->fields().access_token_cell->get());
  EXPECT_FALSE(app->fields().refresh_token_cell->get());
  EXPECT_FALSE(app->fields().account_summary.get());
  EXPECT_FALSE(app->cached_master_key());
  EXPECT_FALSE(app->has_pending_sign_in());
  EXPECT_EQ(call("GET", "/api/profiles").body, "[]");
  EXPECT_FALSE(flag(parsed(call("GET", "/api/status")), "connected"));
  EXPECT_FALSE(std::filesystem::exists(data() / "credentials.json"));
  EXPECT_EQ(text_of(poll(pending.device_code), "error"), "No active device authorization request");

  // A second logout with nothing signed in still succeeds.
  EXPECT_EQ(call("POST", "/api/auth/logout").body, R"({"success":true})");
}

// The list is read straight from profiles.json. Missing fields become "" or 0, and
// organization_name or user_name fills subscriber_name. The active mark comes from "active".
TEST_F(ProfilesTest, ListTakesNamesAndTheActiveMarkFromTheStore) {
  write_file(data() / "profiles.json",
             R"({"active":"user-b","profiles":{"user-b":{"user_name":"Bob"},"organization-a":{"subscriber_type":"organization","organization_name":"Org","quota_bytes":7}}})");
  EXPECT_EQ(call("GET", "/api/profiles").body,
            R"([{"namespace":"organization-a","active":false,"subscriber_type":"organization","subscriber_name":"Org","user_email":"","quota_bytes":7},)"
            R"({"namespace":"user-b","active":true,"subscriber_type":"","subscriber_name":"Bob","user_email":"","quota_bytes":0}])");
  // An unreadable store yields 500 with a JSON message body rather than an empty list.
  write_file(data() / "profiles.json", "{");
  auto broken = call("GET", "/api/profiles");
  EXPECT_EQ(broken.status, 500u);
  EXPECT_TRUE(broken.body.starts_with(R"({"message":")")) << broken.body;
}

}  // namespace
}  // namespace auth_test
