/*
 * Tests the auth callback endpoint, the callback page renderer and the JSON text of the sign-in
 * records. CallbackTest builds the simulated app and router and sends unauthenticated GET requests
 * to the callback route. The first test sets up or leaves out a pending sign-in for each case,
 * captures the log around the request, and checks the page heading, the one log line and whether
 * the flow is still pending. The escaping test compares the page and the log line with
 * auth::loggable_error. The remaining tests call auth_callback_page and json::to_text directly,
 * without a router.
 */
#include <gtest/gtest.h>

#include "auth/callback_page.h"
#include "auth/records.h"
#include "auth_test_support.h"
#include "log_capture.h"

namespace auth_test {
namespace {

struct CallbackTest : SimFixture, ::testing::Test {
  // build() runs in the constructor, so router and app exist before any test body uses them.
  CallbackTest() { build(); }

  // The callback needs no UI token.
  ServerResponse callback(const std::string& query) {
    // The query is appended to the path as given, so callers pass either "" or a string starting
    // with "?".
    return api_test::serve(*router, api_test::request("GET", "/api/auth/callback" + query));
  }
  // Returns the text between the first "<h1>" and the first "</h1>", or "" when the page has no
  // "<h1>"; for "<p><h1>Hi</h1>" open is 3 and the result is substr(7, 2), "Hi".
  static std::string heading(const std::string& page) {
    const auto open = page.find("<h1>");
    const auto close = page.find("</h1>");
    return open == std::string::npos ? "" : page.substr(open + 4, close - open - 4);
  }
};

TEST_F(CallbackTest, PageFollowsThePendingSignInAndTheErrorParameter) {
  struct Case {
    std::string query;
    bool pending;
    std::string heading;
    std::string log;  // the one line logged, "" for none
  };
  // Only a pending flow makes a callback meaningful. An empty error value still counts as an
  // error, giving the "Authorization error" heading and the bare log prefix. The key "Error" is
  // not the error field, so without a flow that case reads as an invalid response. Token
  // parameters never complete a sign-in.
  const std::vector<Case> cases = {
      {"", true, "Authorization in progress", ""},
      {"?access_token=a&device_id=d", true, "Authorization in progress",
       "Ignoring token-bearing callback parameters; authorization completes via polling only"},
      {"?access_token=a", false, "Invalid response", "Auth callback received without an active pending authorization flow"},
      {"?error=&access_token=a", true, "Authorization error", "Auth callback received error: "},
      {"?Error=x", false, "Invalid response", "Auth callback received without an active pending authorization flow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The deadline is one hour past the simulated clock, so the flow is live while the request is
    // served.
    if (c.pending) app->begin_pending_sign_in("dc", clock.steady_now() + std::chrono::hours(1));
    // Capture starts after the flow is opened, so only the callback's own log lines are compared.
    LogCapture log;
    auto answer = callback(c.query);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(api_test::header_of(answer, "content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(heading(answer.body), c.heading);
    EXPECT_EQ(log.messages(), c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
    // The callback never opens or ends a flow: the pending state afterwards equals the state set
    // up for the case.
    EXPECT_EQ(app->has_pending_sign_in(), c.pending);
    // Clearing keeps each case independent of a flow left by the one before.
    app->clear_pending_sign_in();
  }
  // A repeated error field is rejected while the query is parsed, with 400 and a plain-text body
  // instead of the HTML page.
  auto twice = callback("?error=a&error=b");
  EXPECT_EQ(twice.status, 400u);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `error`");
}

TEST_F(CallbackTest, ErrorTextIsEscapedOnThePageAndTamedInTheLog) {
  LogCapture log;
  // HTML specials, a CR LF pair and 300 trailing characters exercise page escaping, log line-break
  // handling and the log length cap at the same time.
  const std::string error = "<script>alert(\"x\")</script>&'" + std::string("\r\nforged line") + std::string(300, 'y');
  // Percent-encoded form of the same text; "+" decodes to a space.
  auto answer = callback("?error=%3Cscript%3Ealert(%22x%22)%3C%2Fscript%3E%26'%0D%0Aforged+line" + std::string(300, 'y'));
  // The page escapes <, >, ", & and ' as entities but leaves CR LF as they are inside the
  // paragraph.
  EXPECT_NE(answer.body.find("<p>&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;&#39;\r\nforged line"),
            std::string::npos);
  EXPECT_EQ(answer.body.find("<script>"), std::string::npos);
  ASSERT_EQ(log.messages().size(), 1u);
  // The log line is the fixed prefix followed by the loggable form, so a forged second log line
  // cannot appear.
  EXPECT_EQ(log.messages()[0], "Auth callback received error: " + auth::loggable_error(error));
  EXPECT_EQ(auth::loggable_error(error).find('\n'), std::string::npos);
  // Text longer than the cap is cut to its first 200 characters, with "..." added: 250 'z' give
  // 200 'z' and "...".
  EXPECT_EQ(auth::loggable_error(std::string(250, 'z')), std::string(200, 'z') + "...");
  // Control bytes are written as a \x escape with two hex digits.
  EXPECT_EQ(auth::loggable_error("a\x01" "b"), "a\\x01b");
}

TEST(CallbackPage, LanguagesAndTheWholeText) {
  struct Case {
    std::string language;
    auth::CallbackPageState state;
    std::string lang;
    std::string heading;
    std::string colour;
  };
  // Language codes match case-sensitively: "SK" and "" fall back to English. The in-progress state
  // uses the blue border, and the other two states use red.
  const std::vector<Case> cases = {
      {"sk", auth::CallbackInProgress{}, "sk", "Autorizácia prebieha", "#2563eb"},
      {"cs", auth::CallbackNotActive{}, "cs", "Neplatná odpověď", "#dc2626"},
      {"en", auth::CallbackError{"x"}, "en", "Authorization error", "#dc2626"},
      {"SK", auth::CallbackInProgress{}, "en", "Authorization in progress", "#2563eb"},
      {"", auth::CallbackNotActive{}, "en", "Invalid response", "#dc2626"},
  };
  for (const auto& c : cases) {
    const std::string page = auth::auth_callback_page(c.language, c.state);
    // The lang attribute names the language actually used, not the one requested.
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"" + c.lang + "\">\n")) << c.language;
    EXPECT_NE(page.find("<title>Ormavel \u2013 " + c.heading + "</title>"), std::string::npos) << c.language;
    EXPECT_NE(page.find("border-top: 4px solid " + c.colour + ";"), std::string::npos) << c.language;
    EXPECT_TRUE(page.ends_with("    </main>\n</body>\n</html>")) << c.language;
  }
  // The error text gets its own paragraph, followed directly by the localized close-and-retry
  // line, at a fixed eight-space indent.
  EXPECT_NE(auth::auth_callback_page("cs", auth::CallbackError{"chyba"})
                .find("        <p>chyba</p>\n        <p>Zavřete toto okno a zkuste to znovu.</p>\n"),
            std::string::npos);
}

TEST(SignInRecords, WrittenForms) {
  // Absent optional members are written as null rather than left out.
  EXPECT_EQ(json::to_text(auth::AuthPollResponse{"pending"}),
            R"({"status":"pending","access_token":null,"device_id":null,"user":null,"organization":null,"error":null})");
  // UINT64_MAX is written as the full unsigned integer, with no floating-point rounding.
  EXPECT_EQ(json::to_text(auth::AuthPollResponse{"approved", std::nullopt, "d", auth::User{"1", "e", "n"},
                                                 auth::AuthOrganization{"o", "Org", 0, UINT64_MAX}, std::nullopt}),
            R"({"status":"approved","access_token":null,"device_id":"d","user":{"id":"1","email":"e","name":"n"},)"
            R"("organization":{"id":"o","name":"Org","quota_bytes":0,"used_bytes":18446744073709551615},"error":null})");
  EXPECT_EQ(json::to_text(auth::LogoutResponse{true}), R"({"success":true})");
  EXPECT_EQ(json::to_text(auth::ActivateProfileResponse{false, ""}), R"({"success":false,"message":""})");
  // Empty strings and zeros are written as they are; a start refusal carries its message in
  // user_code.
  EXPECT_EQ(json::to_text(auth::AuthStartResponse{"", "Busy", "", 0, 5}),
            R"({"device_code":"","user_code":"Busy","verification_uri":"","expires_in":0,"interval":5})");
}

}  // namespace
}  // namespace auth_test
