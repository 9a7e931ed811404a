#include "ormavel/core/api/client.h"

#include <atomic>
#include <condition_variable>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.h"
#include "http_test_server.h"
#include "ormavel/core/api/redact.h"
#include "ormavel/core/log_seam.h"

namespace ormavel::core::api {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ApiBaseUrl, NormalisesAcceptedUrls) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://api.example.com", "https://api.example.com/v1"},
      {"  https://api.example.com/ \n", "https://api.example.com/v1"},
      {"https://api.example.com/api/", "https://api.example.com/api/v1"},
      {"https://api.example.com/v1/", "https://api.example.com/v1"},
      {"https://api.example.com/v1/x/", "https://api.example.com/v1/x"},
      {"https://api.example.com/api/v10", "https://api.example.com/api/v10/v1"},
      {"https://api.example.com/v1", "https://api.example.com/v1"},
      {"https://API.Example.COM:443/v1", "https://api.example.com/v1"},
      {"https://api.example.com:8443", "https://api.example.com:8443/v1"},
      {"https://user:secret@api.example.com/api?x=1#frag", "https://api.example.com/api/v1"},
      {"http://localhost", "http://localhost/v1"},
      {"http://localhost:80/", "http://localhost/v1"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/v1"},
      {"http://127.20.30.40/api", "http://127.20.30.40/api/v1"},
      {"http://[::1]", "http://[::1]/v1"},
      {"http://[::1]:9000/", "http://[::1]:9000/v1"},
  };
  for (const auto& [input, expected] : cases) {
    auto url = normalize_api_base_url(input);
    ASSERT_TRUE(url.has_value()) << input << ": " << url.error().message();
    EXPECT_EQ(*url, expected) << input;
  }
}

TEST(ApiBaseUrl, RefusesUnsafeOrBrokenUrls) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"   ", "Invalid response: API base URL is empty"},
      {"", "Invalid response: API base URL is empty"},
      {"http://192.0.2.10/api", "Invalid response: Refusing plaintext API URL outside loopback: 192.0.2.10"},
      {"http://127.example.com", "Invalid response: Refusing plaintext API URL outside loopback: 127.example.com"},
      {"http://[::2]", "Invalid response: Refusing plaintext API URL outside loopback: [::2]"},
      {"ftp://api.example.com", "Invalid response: Unsupported scheme 'ftp': expected https"},
  };
  for (const auto& [input, expected] : cases) {
    auto url = normalize_api_base_url(input);
    ASSERT_FALSE(url.has_value()) << input;
    EXPECT_EQ(url.error().kind(), ApiError::Kind::InvalidResponse);
    EXPECT_EQ(url.error().message(), expected) << input;
  }
  auto no_scheme = normalize_api_base_url("api.example.com/v1");
  ASSERT_FALSE(no_scheme.has_value());
  EXPECT_THAT(no_scheme.error().message(), StartsWith("Invalid response: Invalid API URL: "));
  EXPECT_GT(no_scheme.error().message().size(), std::string_view("Invalid response: Invalid API URL: ").size());
}

TEST(ApiEncodeUriComponent, EncodesAllButUnreserved) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"My Files/a b", "My%20Files%2Fa%20b"},
      {"a~b_c-d.e", "a~b_c-d.e"},
      {"\xC3\xA9", "%C3%A9"},
      {"", ""},
      {"2024-01-01T00:00:00+00:00", "2024-01-01T00%3A00%3A00%2B00%3A00"},
      {"?&=#%", "%3F%26%3D%23%25"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(encode_uri_component(input), expected);
}

TEST(ApiRetryAfter, ReadsOnlyPlainWholeSeconds) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"120", 120},
      {"0", 0},
      {"+7", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"-5", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"1 2", std::nullopt},
      {"1.5", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"5\t", std::nullopt},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(parse_retry_after(input), expected) << input;
}

TEST(ApiRetryAfter, DelayFallsBackToDoublingAndIsCappedAtSixtySeconds) {
  const http::Headers none;
  std::vector<std::chrono::seconds> series;
  for (unsigned i = 0; i < 8; ++i) series.push_back(rate_limit_delay(none, i));
  EXPECT_EQ(series, (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 16s, 32s, 32s, 32s}));

  EXPECT_EQ(rate_limit_delay(http::Headers{{"retry-after", "120"}}, 0), 60s);
  EXPECT_EQ(rate_limit_delay(http::Headers{{"Retry-After", "0"}}, 3), 0s);
  EXPECT_EQ(rate_limit_delay(http::Headers{{"Retry-After", "-5"}}, 2), 4s);
  EXPECT_EQ(rate_limit_delay(http::Headers{{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, 1), 2s);
}

TEST(ApiErrorFromStatus, MapsStatusesAndBodies) {
  struct Case {
    std::uint16_t status;
    std::string_view body;
    ApiError::Kind kind;
    std::string_view text;
  };
  const Case cases[] = {
      {401, "ignored", ApiError::Kind::AuthRequired, "Authentication required"},
      {402, "ignored", ApiError::Kind::SubscriptionRequired, "Active subscription required"},
      {403, R"({"code":"quota_exceeded"})", ApiError::Kind::QuotaExceeded,
       "Storage quota exceeded. Free some space or upgrade your plan, then try again."},
      {422, R"( {"error":{"code":"quota_exceeded"}} )", ApiError::Kind::QuotaExceeded,
       "Storage quota exceeded. Free some space or upgrade your plan, then try again."},
      {403, R"({"code":"QUOTA_EXCEEDED"})", ApiError::Kind::Server,
       R"(Server error: HTTP 403: {"code":"QUOTA_EXCEEDED"})"},
      {403, R"({"code":7})", ApiError::Kind::Server, R"(Server error: HTTP 403: {"code":7})"},
      {422, R"({"code":"quota_exceeded"} x)", ApiError::Kind::Server,
       R"(Server error: HTTP 422: {"code":"quota_exceeded"} x)"},
      {403, "", ApiError::Kind::Server, "Server error: HTTP 403: "},
      {404, "no such snapshot", ApiError::Kind::NotFound, "Not found: no such snapshot"},
      {500, "boom", ApiError::Kind::Server, "Server error: boom"},
      {503, "", ApiError::Kind::Server, "Server error: "},
      {429, "slow down", ApiError::Kind::Server, "Server error: HTTP 429: slow down"},
      {409, "conflict", ApiError::Kind::Server, "Server error: HTTP 409: conflict"},
      {400, R"({"refresh_token":"r-secret"})", ApiError::Kind::Server,
       R"(Server error: HTTP 400: {"refresh_token":"[redacted]"})"},
  };
  for (const auto& c : cases) {
    const ApiError e = api_error_from_status(c.status, c.body);
    EXPECT_EQ(e.kind(), c.kind) << c.status << " " << c.body;
    EXPECT_EQ(display_api_error(e), c.text) << c.status << " " << c.body;
    EXPECT_FALSE(is_connectivity_error(e));
  }
  EXPECT_EQ(ApiError::protected_snapshots().message(), "Backup set contains protected snapshots");
  EXPECT_EQ(ApiError::http(http::Error{http::ErrorKind::Connect, "Connection refused"}).message(),
            "HTTP error: Connection refused");
}

TEST(ApiRedaction, HidesSecretValuesOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"access_token":"a.b.c","refresh_token" : "r","user":"u"})",
       R"({"access_token":"[redacted]","refresh_token" : "[redacted]","user":"u"})"},
      {R"({"key":"c2VjcmV0","key_id":"k1","device_code":"dc"})",
       R"({"key":"[redacted]","key_id":"k1","device_code":"[redacted]"})"},
      {R"({"access_token":"with \" quote","n":1})", R"({"access_token":"[redacted]","n":1})"},
      {R"({"note":"\"key\": \"x\"","key":5})", R"({"note":"\"key\": \"x\"","key":5})"},
      {R"({"access_token":"cut off)", R"({"access_token":"[redacted]")"},
      {"plain text", "plain text"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(redact_secrets(input), expected);
}

TEST(ApiRedaction, PreviewIsTheFirst800CharactersAtACharacterBoundary) {
  EXPECT_EQ(body_preview(std::string(2000, 'a')), std::string(800, 'a'));
  std::string wide;
  for (int i = 0; i < 900; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(body_preview(wide), wide.substr(0, 1600));
  EXPECT_EQ(body_preview(R"({"refresh_token":"secret"})"), R"({"refresh_token":"[redacted]"})");
}

// Collects warnings for the life of the object.
ApiClient client_for(const test_http::Server& server, Clock& clock) {
  auto client = new_api_client(server.url());
  if (!client) ADD_FAILURE() << client.error().message();
  return client->with_tokens("old-access", "old-refresh").with_clock(clock);
}

TEST(ApiRequests, SendTheHeaderTemplateAndRefuseWithoutToken) {
  test_http::Server server([](const test_http::Request&) { return test_http::Response{200, {}, "{}"}; });
  ManualClock clock;
  auto base = new_api_client(server.url());
  ASSERT_TRUE(base.has_value());

  auto no_token = base->api_get(base->url("me/org-policies"));
  ASSERT_FALSE(no_token.has_value());
  EXPECT_EQ(no_token.error().kind(), ApiError::Kind::AuthRequired);
  EXPECT_TRUE(server.requests().empty());

  const ApiClient client = client_for(server, clock);
  ASSERT_TRUE(client.api_get(client.url("backup-sets?scope=subscriber")).has_value());
  ASSERT_TRUE(client.with_language("sk").api_post(client.url("snapshots/a/b/heartbeat"), "{}").has_value());
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/backup-sets?scope=subscriber");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer old-access");
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[0].header("Accept-Language"), "en");
  EXPECT_FALSE(seen[0].has_header("Content-Type"));
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/v1/snapshots/a/b/heartbeat");
  EXPECT_EQ(seen[1].header("Accept-Language"), "sk");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].body, "{}");

  // A token that would split the header line is refused, not sent.
  auto bad = client.with_tokens("a\nb", "r").api_delete(client.url("snapshots/x"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ApiError::Kind::InvalidResponse);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(ApiRetry, RateLimitRetriesWaitTheBackoffThenReturnTheSeventh429) {
  test_http::Server server([](const test_http::Request&) {
    return test_http::Response{429, {}, "too many"};
  });
  ManualClock clock;
  const ApiClient client = client_for(server, clock);
  auto answer = require_success(client.api_get(client.url("keys")));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message(), "Server error: HTTP 429: too many");
  EXPECT_EQ(server.count("/v1/keys"), 7u);
  EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>{1s, 2s, 4s, 8s, 16s, 32s}));
}

TEST(ApiRetry, RetryAfterIsHonouredAndCappedUntilTheServiceAnswers) {
  std::atomic<int> calls{0};
  test_http::Server server([&](const test_http::Request&) {
    static const char* const retry_after[] = {"120", "0", "-5"};
    const int n = calls++;
    if (n < 3) return test_http::Response{429, {{"Retry-After", retry_after[n]}}, ""};
    return test_http::Response{200, {}, "done"};
  });
  ManualClock clock;
  const ApiClient client = client_for(server, clock);
  auto answer = require_success(client.api_put(client.url("keys/k1"), R"({"key":"x"})"));
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->body, "done");
  // The third wait is the backoff of the third retry: "-5" does not read.
  EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>{60s, 0s, 4s}));
}

// A service whose access tokens are "old-access" (expired) and "new-access".
struct TokenService {
  std::atomic<int> refreshes{0};
  int refresh_status = 200;
  std::string refresh_body = R"({"access_token":"new-access","refresh_token":"new-refresh"})";
  // Holds 401 answers until this many requests with the old token arrived.
  int hold_until = 0;
  std::mutex mutex;
  std::condition_variable arrived;
  int old_token_requests = 0;

  test_http::Response answer(const test_http::Request& r) {
    if (r.target == "/v1/auth/refresh") {
      ++refreshes;
      EXPECT_EQ(r.body, R"({"refresh_token":"old-refresh"})");
      EXPECT_FALSE(r.has_header("Authorization"));
      EXPECT_FALSE(r.has_header("Accept"));
      EXPECT_FALSE(r.has_header("Accept-Language"));
      return {refresh_status, {}, refresh_body};
    }
    if (r.header("Authorization") == "Bearer new-access") return {200, {}, "ok"};
    std::unique_lock lock(mutex);
    ++old_token_requests;
    arrived.notify_all();
    arrived.wait_for(lock, 10s, [&] { return old_token_requests >= hold_until; });
    return {401, {}, "expired"};
  }
};

struct SharedAuth {
  SharedTokenCell access = std::make_shared<TokenCell>("old-access");
  SharedTokenCell refresh = std::make_shared<TokenCell>("old-refresh");
  RefreshLock lock = std::make_shared<RankedMutex>();

  ApiClient join(const ApiClient& client) const { return client.with_shared_auth(access, refresh, lock); }
};

TEST(ApiRefresh, TwoConcurrent401sShareOneRefresh) {
  TokenService service;
  service.hold_until = 2;
  test_http::Server server([&](const test_http::Request& r) { return service.answer(r); });
  ManualClock clock;
  SharedAuth auth;
  const ApiClient first = auth.join(client_for(server, clock));
  const ApiClient second = auth.join(client_for(server, clock));

  std::expected<http::Response, ApiError> a, b;
  std::thread ta([&] { a = first.api_get(first.url("me/org-policies")); });
  std::thread tb([&] { b = second.api_get(second.url("backup-sets")); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(b->status, 200);
  EXPECT_EQ(service.refreshes, 1);
  EXPECT_EQ(auth.access->get(), "new-access");
  EXPECT_EQ(auth.refresh->get(), "new-refresh");

  // A client that never joined the shared cells still holds its own old pair.
  const ApiClient alone = client_for(server, clock);
  EXPECT_EQ(alone.access_token_cell()->get(), "old-access");
}

TEST(ApiRefresh, RefusedOrBrokenRefreshEndsTheCall) {
  struct Case {
    int status;
    std::string body;
    ApiError::Kind kind;
    std::string_view text;
  };
  const Case cases[] = {
      {401, "", ApiError::Kind::AuthRequired, "Authentication required"},
      {400, R"({"error":"bad"})", ApiError::Kind::Server, R"(Server error: HTTP 400: {"error":"bad"})"},
      {200, R"({"access_token":"leak","token":1})", ApiError::Kind::InvalidResponse,
       "Invalid response: Failed to parse response from "},
  };
  for (const auto& c : cases) {
    TokenService service;
    service.refresh_status = c.status;
    service.refresh_body = c.body;
    test_http::Server server([&](const test_http::Request& r) { return service.answer(r); });
    ManualClock clock;
    SharedAuth auth;
    LogCapture log;
    const ApiClient client = auth.join(client_for(server, clock));
    auto answer = client.api_get(client.url("keys"));
    ASSERT_FALSE(answer.has_value()) << c.status;
    EXPECT_EQ(answer.error().kind(), c.kind) << c.status;
    EXPECT_THAT(answer.error().message(), StartsWith(c.text)) << c.status;
    EXPECT_THAT(answer.error().message(), ::testing::Not(HasSubstr("leak")));
    EXPECT_EQ(service.refreshes, 1);
    EXPECT_EQ(auth.access->get(), "old-access");
    EXPECT_EQ(auth.refresh->get(), "old-refresh");
    if (c.kind == ApiError::Kind::InvalidResponse) {
      EXPECT_THAT(answer.error().message(),
                  HasSubstr(server.url("/v1/auth/refresh") + ": missing field `refresh_token` at line 1 column 33 \u2013 body: "
                            R"({"access_token":"[redacted]","token":1})"));
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_THAT(log.lines()[0], StartsWith("ormavel_core::api::client Failed to deserialize "));
      EXPECT_THAT(log.lines()[0], ::testing::Not(HasSubstr("leak")));
    }
  }
}

TEST(ApiRefresh, SecondUnauthorizedAfterARefreshIsReturned) {
  // The refreshed token is refused too: one refresh, then the 401 stands.
  std::atomic<int> refreshes{0};
  test_http::Server server([&](const test_http::Request& r) {
    if (r.target == "/v1/auth/refresh") {
      ++refreshes;
      return test_http::Response{200, {}, R"({"access_token":"n","refresh_token":"m"})"};
    }
    return test_http::Response{401, {}, ""};
  });
  ManualClock clock;
  SharedAuth auth;
  const ApiClient client = auth.join(client_for(server, clock));
  auto answer = require_success(client.api_get(client.url("keys")));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind(), ApiError::Kind::AuthRequired);
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(auth.access->get(), "n");
  EXPECT_EQ(auth.refresh->get(), "m");
  EXPECT_EQ(server.count("/v1/keys"), 2u);
}

TEST(ApiRequests, BodyThatBreaksOffFailsA2xxAndLeavesOtherStatusesTheirMeaning) {
  test_http::Server server([](const test_http::Request& r) {
    return test_http::Response{r.target == "/v1/snapshots/ok" ? 200 : 404, {}, "partial", 0, true};
  });
  ManualClock clock;
  const ApiClient client = client_for(server, clock);
  auto ok = require_success(client.api_get(client.url("snapshots/ok")));
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().kind(), ApiError::Kind::InvalidResponse);
  EXPECT_THAT(ok.error().message(), StartsWith("Invalid response: Failed to read response body: "));
  auto missing = require_success(client.api_get(client.url("snapshots/gone")));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Not found: ");
}

TEST(ApiConnectivity, TransportFailuresAreTold) {
  ManualClock clock;
  auto client = new_api_client("http://127.0.0.1:" + std::to_string(test_http::closed_port()));
  ASSERT_TRUE(client.has_value());
  auto answer = client->with_tokens("a", "r").with_clock(clock).api_get(client->url("keys"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind(), ApiError::Kind::Http);
  EXPECT_THAT(answer.error().message(), StartsWith("HTTP error: "));
  EXPECT_TRUE(is_connectivity_error(answer.error()));
  EXPECT_FALSE(is_connectivity_error(ApiError::auth_required()));
  EXPECT_FALSE(is_connectivity_error(ApiError::http(http::Error{http::ErrorKind::BrokenAnswer, "x"})));
}

}  // namespace
}  // namespace ormavel::core::api
