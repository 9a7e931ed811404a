/*
 * Tests the device sign-in flow: starting, polling, endings without approval, the verification
 * link, the configured service address, how refused poll answers are mapped, and expiry
 * arithmetic. SignInTest builds the simulated app, and start() returns the device and user codes
 * used by poll and poll_status. Each case injects service faults or moves either the simulated
 * service time or the daemon's own clock, then checks the poll status and whether the pending flow
 * is kept. The free functions poll_error_response, whole_seconds and deadline_after are tested
 * directly, without a router.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "auth/device_signin.h"
#include "auth_test_support.h"
#include "log_capture.h"

namespace auth_test {
namespace {

using ormavel::cloudsim::ScriptedFault;

struct SignInTest : SimFixture, ::testing::Test {
  SignInTest() { build(); }
};

TEST_F(SignInTest, ApprovedSignInStoresTheTokensUnderTheNewProfileAndShowsTheUser) {
  const SignIn flow = start();
  // Before approval the service keeps the flow pending.
  EXPECT_EQ(poll_status(flow.device_code), "pending");
  EXPECT_TRUE(sim->approve_device(flow.user_code));

  const json::Value approved = poll(flow.device_code);
  const std::string profile = store::profile_dir_name("user", sim->account().subscriber_id);
  EXPECT_EQ(text_of(approved, "status"), "approved");
  // The poll answer never carries the access token, even when approved; the token only lands in
  // the cells and the store.
  EXPECT_TRUE(approved.find("access_token")->is_null());
  EXPECT_FALSE(text_of(approved, "device_id").empty());
  EXPECT_EQ(text_of(*approved.find("user"), "email"), "user@example.test");
  EXPECT_TRUE(approved.find("error")->is_null());

  EXPECT_EQ(app->active_profile_dir(), profile);
  auto tokens = stored_tokens(profile);
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->access_token, app->fields().access_token_cell->get());
  EXPECT_EQ(tokens->refresh_token, app->fields().refresh_token_cell->get());
  EXPECT_FALSE(app->has_pending_sign_in());

  const json::Value status = parsed(call("GET", "/api/status"));
  EXPECT_TRUE(flag(status, "authenticated"));
  EXPECT_EQ(text_of(*status.find("user"), "name"), "Simulated User");

  // Polled again (any code), the stored sign-in answers without the service.
  sim->clear_requests();
  EXPECT_EQ(poll_status("another-code"), "approved");
  EXPECT_TRUE(sim->requests().empty());
}

TEST_F(SignInTest, EndingsWithoutApproval) {
  struct Case {
    std::string name;
    std::function<void(SimFixture&, const SignIn&)> act;
    std::string status;
    bool flow_kept;
  };
  // Service denial or expiry ends the flow. Advancing the local clock by the 900-second lifetime
  // ends it locally with status error, and cancel answers 204 and ends it. An unreachable service
  // or a single 429 keeps the flow, with status error and pending respectively.
  const std::vector<Case> cases = {
      {"denied", [](SimFixture& f, const SignIn& s) { EXPECT_TRUE(f.sim->deny_device(s.user_code)); }, "denied", false},
      {"lapsed at the service", [](SimFixture& f, const SignIn&) { f.sim->advance(std::chrono::seconds(901)); },
       "expired", false},
      {"lapsed here", [](SimFixture& f, const SignIn&) { f.clock.advance(std::chrono::seconds(900)); }, "error", false},
      {"cancelled", [](SimFixture& f, const SignIn&) { EXPECT_EQ(f.call("POST", "/api/auth/cancel").status, 204u); },
       "error", false},
      {"service unreachable", [](SimFixture& f, const SignIn&) { f.sim->add_fault(every(ScriptedFault::drop("POST", "/auth/device/poll"))); },
       "error", true},
      {"rate limited", [](SimFixture& f, const SignIn&) { f.sim->add_fault(ScriptedFault::answer("POST", "/auth/device/poll", 429)); },
       "pending", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SignIn flow = start();
    c.act(*this, flow);
    EXPECT_EQ(poll_status(flow.device_code), c.status);
    EXPECT_EQ(app->has_pending_sign_in(), c.flow_kept);
    EXPECT_FALSE(app->fields().access_token_cell->get());
    // Faults and any surviving flow are cleared, so each case starts fresh.
    sim->clear_faults();
    app->clear_pending_sign_in();
  }
}

TEST_F(SignInTest, PollWithAnotherCodeLeavesTheFlowAndAsksNobody) {
  const SignIn flow = start();
  sim->clear_requests();
  // A code that does not match gets a fixed expired answer built locally, and neither the flow nor
  // the service is touched.
  const json::Value answer = poll("not-the-code");
  EXPECT_EQ(json::to_text(answer),
            R"({"status":"expired","access_token":null,"device_id":null,"user":null,"organization":null,"error":"Server error: 410"})");
  EXPECT_TRUE(sim->requests().empty());
  EXPECT_EQ(poll_status(flow.device_code), "pending");
  EXPECT_EQ(json::to_text(poll("x")), R"({"status":"expired","access_token":null,"device_id":null,"user":null,"organization":null,"error":"Server error: 410"})");
  app->clear_pending_sign_in();
  // Once the flow is cleared, even its own code is told there is no active request.
  EXPECT_EQ(text_of(poll(flow.device_code), "error"), "No active device authorization request");
}

TEST_F(SignInTest, StartRefusalsAndTheVerificationLink) {
  // Returns the status and the user_code field, which is where a refused start carries its
  // message.
  auto refusal = [&](const std::string& body) {
    auto answer = call("POST", "/api/auth/start", body);
    return std::to_string(answer.status) + " " + text_of(parsed(answer), "user_code");
  };
  app->fields().access_token_cell->set("held");
  // A held access token refuses any start with 409 before the body is parsed, so even "not json"
  // gets this answer.
  EXPECT_EQ(refusal("not json"), "409 Log out before signing in to a different account");
  // reauth_required lets a start proceed while a token is still held.
  app->fields().reauth_required = true;
  const json::Value started = parsed(call("POST", "/api/auth/start"));
  const std::string link = text_of(started, "verification_uri");
  // The link is the service's activate page with the user code and the daemon's own callback URL,
  // percent-encoded.
  EXPECT_EQ(link, sim->base_url() + "/activate?code=" + text_of(started, "user_code") +
                      "&callback_uri=http%3A%2F%2F127.0.0.1%3A18765%2Fapi%2Fauth%2Fcallback");
  EXPECT_EQ(number(started, "expires_in"), 900u);

  app->set_current_operation(state::OperationStatus{"backup"});
  EXPECT_EQ(refusal(R"({"add_profile":true})"), "409 Finish the active operation before signing in");
  app->set_current_operation(std::nullopt);

  // A JSON refusal passes its status and message through; a non-JSON body is passed through as raw
  // text.
  sim->add_fault(ScriptedFault::answer("POST", "/auth/device/start", 422, R"({"message":"Bad device","error":"x"})"));
  EXPECT_EQ(refusal(R"({"add_profile":true})"), "422 Bad device");
  sim->add_fault(ScriptedFault::answer("POST", "/auth/device/start", 502, "<html>down</html>"));
  EXPECT_EQ(refusal(R"({"add_profile":true})"), "502 <html>down</html>");
  // With no answer at all the start reports 503 and an empty message.
  sim->add_fault(every(ScriptedFault::drop("POST", "/auth/device/start")));
  EXPECT_EQ(refusal(R"({"add_profile":true})"), "503 ");
  sim->clear_faults();
  // An answer without interval cannot be parsed, which gives 500 with a parse error.
  sim->add_fault(ScriptedFault::answer("POST", "/auth/device/start", 200, R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":1})"));
  EXPECT_TRUE(refusal(R"({"add_profile":true})").starts_with("500 Parse error: "));
  // The failed starts left the earlier flow in place.
  EXPECT_EQ(poll_status(text_of(started, "device_code")), "pending");
}

TEST(SignInUrls, ConfiguredAddressKeepsTheTransportRule) {
  struct Case {
    std::string api_url;
    std::string status;  // of the start
  };
  // Both configured addresses are refused with 503 before any request is sent.
  const std::vector<Case> cases = {
      {"http://api.example.test/api/v1", "503"},
      {"ftp://127.0.0.1/api/v1", "503"},
  };
  for (const auto& c : cases) {
    SimFixture f;
    f.config.server.api_url = c.api_url;
    f.build();
    EXPECT_EQ(std::to_string(f.call("POST", "/api/auth/start").status), c.status) << c.api_url;
    EXPECT_TRUE(f.sim->requests().empty());
  }
  SimFixture slashes;
  // Trailing slashes are dropped from the base URL, so the request path keeps a single separator.
  slashes.config.server.api_url = slashes.sim->api_url() + "//";
  slashes.build();
  EXPECT_EQ(slashes.call("POST", "/api/auth/start").status, 200u);
  EXPECT_EQ(slashes.sim->requests().at(0).path, "/api/v1/auth/device/start");
}

TEST(SignInPollAnswers, RefusedServiceAnswers) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string answer;
  };
  // 429 without a status is pending, while an explicit slow_down passes through with no error. 410
  // maps to expired, 403 to denied, and error_description wins over message. A body status and
  // device_id pass through, and a non-JSON 500 becomes "Server error: 500".
  const std::vector<Case> cases = {
      {429, "", R"({"status":"pending","access_token":null,"device_id":null,"user":null,"organization":null,"error":"Server error: 429"})"},
      {429, R"({"status":"slow_down"})", R"({"status":"slow_down","access_token":null,"device_id":null,"user":null,"organization":null,"error":null})"},
      {410, R"({"error":"gone"})", R"({"status":"expired","access_token":null,"device_id":null,"user":null,"organization":null,"error":"gone"})"},
      {400, R"({"status":"error","error":"bad","device_id":"d1"})", R"({"status":"error","access_token":null,"device_id":"d1","user":null,"organization":null,"error":"bad"})"},
      {403, R"({"message":"m","error_description":"desc"})", R"({"status":"denied","access_token":null,"device_id":null,"user":null,"organization":null,"error":"desc"})"},
      {500, "<html>", R"({"status":"error","access_token":null,"device_id":null,"user":null,"organization":null,"error":"Server error: 500"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_text(auth::poll_error_response(c.status, c.body)), c.answer) << c.status << " " << c.body;
  }
}

TEST(SignInPollAnswers, ExpiryArithmetic) {
  struct Case {
    double expires_in;
    std::uint64_t seconds;
  };
  // whole_seconds truncates toward zero, turns negatives and NaN into 0, and saturates huge values
  // at UINT64_MAX: 899.7 gives 899 and 1e30 gives UINT64_MAX.
  const std::vector<Case> cases = {{899.7, 899}, {-5, 0}, {std::nan(""), 0}, {1e30, UINT64_MAX}, {0, 0}};
  for (const auto& c : cases) EXPECT_EQ(auth::whole_seconds(c.expires_in), c.seconds) << c.expires_in;
  const auto now = ormavel::core::Clock::SteadyTime{} + std::chrono::hours(1);
  EXPECT_EQ(auth::deadline_after(now, 30), now + std::chrono::seconds(30));
  // deadline_after saturates at the clock's maximum instead of overflowing.
  EXPECT_EQ(auth::deadline_after(now, UINT64_MAX), ormavel::core::Clock::SteadyTime::max());
}

TEST_F(SignInTest, HugeExpiryStillAnswersAndStaysPending) {
  // The user code contains "&" and the URI already carries a query, which tests the encoding, and
  // expires_in 1e300 tests saturation.
  sim->add_fault(ScriptedFault::answer(
      "POST", "/auth/device/start", 200,
      R"({"device_code":"dc","user_code":"AB&CD","verification_uri":"https://x.test/a?b=1","expires_in":1e300,"interval":5})"));
  const json::Value started = parsed(call("POST", "/api/auth/start"));
  EXPECT_EQ(number(started, "expires_in"), UINT64_MAX);
  // The user code is percent-encoded, with "&" as "%26", when it is appended.
  EXPECT_TRUE(text_of(started, "verification_uri").starts_with("https://x.test/a?b=1?code=AB%26CD&callback_uri="));
  // With a saturated deadline, a year on the local clock still leaves the flow pending and
  // matching its code.
  clock.advance(std::chrono::hours(24 * 365));
  EXPECT_TRUE(app->has_pending_sign_in());
  EXPECT_EQ(app->find_pending_sign_in("dc").kind, state::PendingLookup::Kind::Matches);
}

}  // namespace
}  // namespace auth_test
