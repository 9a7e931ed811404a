/*
 * Tests the route table and the router built with naming_handlers, where each handler echoes its
 * name and parameters, so a test can see which route a request reached. Requests go through serve,
 * or through before_body on the head followed by handle. The cases cover exact path matching,
 * method refusals with Allow, the token header, the update gate, 501 for routes without a handler,
 * and query decoding.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <set>
#include <string>

#include "api/handlers/handlers.h"
#include "api/router.h"
#include "api_test_support.h"
#include "state_test_support.h"

namespace ormavel::daemon::api {
namespace {

using namespace api_test;

// Every route answers 200 with its handler's name and the parameters it got.
RouteHandlers naming_handlers() {
  RouteHandlers handlers;
  for (const RouteEntry& route : route_entries()) {
    // The name is copied into the lambda, so each handler owns its own string.
    handlers.emplace(std::string(route.handler), [name = std::string(route.handler)](const RouteCall& call) {
      std::string body = name;
      for (const auto& p : call.params) body += " " + p.name + "=" + p.value;
      return http::ServerResponse::text(200, body);
    });
  }
  return handlers;
}

// Fills :id and :tour with sample values so that every pattern can be requested. Only the first
// occurrence of each parameter is replaced.
std::string concrete_path(std::string_view pattern) {
  std::string path(pattern);
  for (auto [param, value] : {std::pair{":id", "plan-1"}, std::pair{":tour", "welcome"}}) {
    if (auto at = path.find(param); at != std::string::npos) path.replace(at, std::string_view(param).size(), value);
  }
  return path;
}

// There are 35 entries but 31 distinct paths, because some paths carry several methods. Every
// entry except the last checks the token; the last, the auth callback, does not.
TEST(ApiRouter, TableHasTheRoutesInOrder) {
  const auto routes = route_entries();
  ASSERT_EQ(routes.size(), 35u);
  std::set<std::string_view> paths;
  for (const auto& route : routes) paths.insert(route.pattern);
  EXPECT_EQ(paths.size(), 31u);
  for (std::size_t i = 0; i < 34; ++i) EXPECT_TRUE(routes[i].token_checked) << routes[i].pattern;
  EXPECT_EQ(routes[34].pattern, "/api/auth/callback");
  EXPECT_FALSE(routes[34].token_checked);
}

// Every route × token {absent, wrong, right} × update mode {off, on}.
TEST(ApiRouter, TokenAndUpdateMatrix) {
  enum class Token { Absent, Wrong, Right };
  const std::set<std::string_view> open_during_update = {"/api/update/prepare", "/api/update/resume", "/api/status"};
  for (bool updating : {false, true}) {
    std::atomic<bool> flag{updating};
    auto router = build_router({kToken, &flag}, naming_handlers());
    for (const RouteEntry& route : route_entries()) {
      for (Token token : {Token::Absent, Token::Wrong, Token::Right}) {
        std::vector<http::Header> headers = {json_type()};
        // The wrong token has the right length, so only its content differs.
        if (token == Token::Wrong) headers.push_back(token_header(std::string(kToken.size(), 'f')));
        if (token == Token::Right) headers.push_back(token_header());
        const std::string path = concrete_path(route.pattern);
        const auto answer = serve(*router, request(std::string(route.method), path, headers, "{}"));

        // The token comes before the update gate: a checked route without the right token is 401
        // even during an update. With the right token, only status and the two update routes pass
        // an update, and the rest get 503. The unchecked callback is 200 in every combination.
        unsigned expected = 200;
        if (route.token_checked && token != Token::Right) {
          expected = 401;
        } else if (route.token_checked && updating && !open_during_update.contains(route.pattern)) {
          expected = 503;
        }
        SCOPED_TRACE(fmt::format("{} {} token={} updating={}", route.method, path, static_cast<int>(token), updating));
        ASSERT_EQ(answer.status, expected);
        if (expected == 200) {
          EXPECT_EQ(answer.body.substr(0, route.handler.size()), route.handler);
        } else {
          // Refusals from the token check and the update gate carry no body and no headers.
          EXPECT_TRUE(answer.body.empty());
          EXPECT_TRUE(answer.headers.empty());
        }
      }
    }
  }
}

// Paths match byte for byte: a trailing slash, dot segments or upper case give 404, and the query
// is cut off before matching. A known path with a wrong method is 405, with Allow listing its
// methods and HEAD wherever GET is. The token check comes before the method check and before
// parameter decoding, so %FF gives 400 with the token and 401 without.
TEST(ApiRouter, MatchingRules) {
  std::atomic<bool> updating{false};
  auto router = build_router({kToken, &updating}, naming_handlers());
  struct Case {
    std::string method;
    std::string target;
    bool with_token;
    unsigned status;
    std::string body;   // prefix of the handler's answer, or the exact text of a refusal
    std::string allow;  // the Allow header of a 405
  };
  const Case cases[] = {
      {"GET", "/api/unknown", false, 404, "", ""},
      {"GET", "/api/unknown", true, 404, "", ""},
      {"POST", "/api/status", false, 401, "", ""},
      {"POST", "/api/status", true, 405, "", "GET, HEAD"},
      {"PUT", "/api/backup-sets/run-all", true, 405, "", "POST"},
      {"POST", "/api/backup-sets/run-all", true, 200, "run_all_backup_sets_handler", ""},
      {"POST", "/api/backup-sets/other/run", true, 200, "run_backup_set_handler id=other", ""},
      {"GET", "/api/status/", true, 404, "", ""},
      {"GET", "/api/./status", true, 404, "", ""},
      {"POST", "/api/backup-sets/x/../run-all", true, 404, "", ""},
      {"GET", "/API/status", true, 404, "", ""},
      {"GET", "/api/status?x=1", true, 200, "get_status_handler", ""},
      {"HEAD", "/api/status", true, 200, "get_status_handler", ""},
      {"GET", "/api/backup-sets", true, 200, "list_backup_sets_handler", ""},
      {"POST", "/api/backup-sets", true, 200, "create_backup_set_handler", ""},
      {"DELETE", "/api/backup-sets", true, 405, "", "GET, HEAD, POST"},
      {"PUT", "/api/backup-sets/a%20b", true, 200, "update_backup_set_handler id=a b", ""},
      {"DELETE", "/api/backup-sets/%FF", true, 400, "Invalid URL: Invalid UTF-8 in `id`", ""},
      {"DELETE", "/api/backup-sets/%FF", false, 401, "", ""},
      {"PUT", "/api/guide/tours/first%2Dtour", true, 200, "mark_guide_tour_seen_handler tour=first-tour", ""},
      {"GET", "/api/auth/callback?code=1", false, 200, "auth_callback_handler", ""},
      {"POST", "/api/auth/callback", false, 405, "", "GET, HEAD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    std::vector<http::Header> headers = {json_type()};
    if (c.with_token) headers.push_back(token_header());
    const auto answer = serve(*router, request(c.method, c.target, headers, "{}"));
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer.body.substr(0, c.body.size()), c.body);
    } else {
      EXPECT_EQ(answer.body, c.body);
    }
    EXPECT_EQ(header_of(answer, "allow"), c.allow);
  }
}

// Only the first x-ormavel-ui-token header counts, and it must equal kToken exactly. The header
// name matches in any case, while the value does not: an upper-case token is refused. A token
// under another header name is not read.
TEST(ApiRouter, TokenCheck) {
  std::atomic<bool> updating{false};
  auto router = build_router({kToken, &updating}, naming_handlers());
  std::string upper = kToken;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string high_byte = kToken;
  // One byte is replaced with a byte above 127, keeping the length the same.
  high_byte[10] = '\xC3';
  struct Case {
    std::string name;
    std::vector<http::Header> headers;
    unsigned status;
  };
  const Case cases[] = {
      {"header name in upper case", {{"X-ORMAVEL-UI-TOKEN", kToken}}, 200},
      {"one character more", {token_header(kToken + "0")}, 401},
      {"one character less", {token_header(kToken.substr(1))}, 401},
      {"upper-case hex", {token_header(upper)}, 401},
      {"empty value", {token_header("")}, 401},
      {"byte above 127", {token_header(high_byte)}, 401},
      {"control character", {token_header(kToken.substr(1) + "\x01")}, 401},
      {"first wrong, second right", {token_header(upper), token_header()}, 401},
      {"first right, second wrong", {token_header(), token_header(upper)}, 200},
      {"token under another header", {{"authorization", kToken}}, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = serve(*router, request("GET", "/api/status", c.headers));
    EXPECT_EQ(answer.status, c.status);
  }
}

TEST(ApiRouter, UpdateFlagIsReadPerRequest) {
  std::atomic<bool> updating{false};
  auto router = build_router({kToken, &updating}, naming_handlers());
  auto settings = [&] { return request("GET", "/api/settings", {token_header()}); };
  EXPECT_EQ(serve(*router, settings()).status, 200);
  updating = true;
  EXPECT_EQ(serve(*router, settings()).status, 503);
  // GET on the resume route gets 405, not 503: the gate lets this path through during an update,
  // and then the method check answers.
  EXPECT_EQ(serve(*router, request("GET", "/api/update/resume", {token_header()})).status, 405);

  // A request that passed the gate runs to its end when the flag is set meanwhile.
  updating = false;
  auto passed = settings();
  // before_body is where the flag is read, and handle does not check it again, so a request that
  // has passed finishes even after the flag changes.
  ASSERT_FALSE(router->before_body(passed.head).answer);
  updating = true;
  EXPECT_EQ(router->handle(std::move(passed)).status, 200);

  updating = false;
  EXPECT_EQ(serve(*router, settings()).status, 200);
}

// A route without a registered handler answers 501 with a JSON error body instead of failing at
// build time.
TEST(ApiRouter, UnregisteredHandlersAnswerNotImplemented) {
  std::atomic<bool> updating{false};
  RouteHandlers handlers;
  handlers.emplace("get_settings_handler",
                   [](const RouteCall&) { return http::ServerResponse::text(200, "settings"); });
  auto router = build_router({kToken, &updating}, std::move(handlers));
  EXPECT_EQ(serve(*router, request("GET", "/api/settings", {token_header()})).body, "settings");
  const auto answer = serve(*router, request("GET", "/api/status", {token_header()}));
  EXPECT_EQ(answer.status, 501);
  EXPECT_EQ(answer.body, R"({"error":"Not implemented"})");
  EXPECT_EQ(header_of(answer, "content-type"), "application/json");
  // The token check stands in front of an unimplemented route too.
  EXPECT_EQ(serve(*router, request("GET", "/api/status")).status, 401);
}

// The daemon's own handler set leaves no route to the 501 fallback.
TEST(ApiRouter, TheDaemonHasAHandlerForEveryRoute) {
  state::testing::StateFixture fx;
  const auto handlers = handlers::route_handlers(fx.state());
  for (const RouteEntry& route : route_entries()) {
    // Every route's handler being present, together with equal counts, means each route has its
    // own handler and none is extra.
    EXPECT_TRUE(handlers.contains(route.handler)) << route.method << " " << route.pattern;
  }
  EXPECT_EQ(handlers.size(), route_entries().size());
}

TEST(ApiRouter, RegisteringAnUnknownHandlerIsAProgrammingError) {
  RouteHandlers handlers;
  handlers.emplace("no_such_handler", [](const RouteCall&) { return http::ServerResponse::empty(200); });
  // build_router checks each registered name against route_entries and ends the process with this
  // message when a name has no route.
  EXPECT_DEATH(build_router({kToken, nullptr}, std::move(handlers)), "no route for handler no_such_handler");
}

TEST(ApiRouter, QueryDecoding) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // decode_query splits on & and the first =, keeps repeated keys in order, and turns + into a
  // space and percent escapes into bytes. It drops empty pieces, leaves a bad escape as written,
  // and replaces an invalid UTF-8 byte with the three bytes shown.
  EXPECT_EQ(decode_query(""), Fields{});
  EXPECT_EQ(decode_query("limit=5&x"), (Fields{{"limit", "5"}, {"x", ""}}));
  EXPECT_EQ(decode_query("limit=%2B5&limit=+5"), (Fields{{"limit", "+5"}, {"limit", " 5"}}));
  EXPECT_EQ(decode_query("a%20b=c%3Dd&&e=%zz"), (Fields{{"a b", "c=d"}, {"e", "%zz"}}));
  EXPECT_EQ(decode_query("v=%FF"), (Fields{{"v", "\xEF\xBF\xBD"}}));

  const auto activity = request("GET", "/api/activity?limit=5");
  RouteCall call{activity, {}};
  // query() returns the raw text after the question mark, undecoded.
  EXPECT_EQ(call.query(), "limit=5");
  // query_rejection wraps a parser's message as a 400 with a fixed prefix.
  const auto rejected = query_rejection("invalid digit found in string");
  EXPECT_EQ(rejected.status, 400u);
  EXPECT_EQ(rejected.body, "Failed to deserialize query string: invalid digit found in string");
}

}  // namespace
}  // namespace ormavel::daemon::api
