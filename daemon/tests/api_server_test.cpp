// The local API router behind the real HTTP server core, over loopback sockets.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http_socket_client.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "api/router.h"
#include "api_test_support.h"
#include "ormavel/core/log/log.h"

namespace ormavel::daemon::api {
namespace {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using api_test::kToken;
namespace http = core::http;

using Client = test_http::SocketClient;

// Builds a complete HTTP/1.1 request whose Content-Length is the body's size, so several requests
// can be joined into one write and still split correctly. The token header is always sent; passing
// "" sends it with an empty value.
std::string raw(std::string_view method, std::string_view target, std::string_view body = "",
                std::string_view token = kToken, std::string_view content_type = "application/json") {
  return fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nx-ormavel-ui-token: {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}",
      method, target, token, content_type, body.size(), body);
}

// A log output that appends each line to text with no separator. Writes can come from whichever
// thread logs, so readers take the same mutex, as the trace test does before searching.
class CaptureOutput final : public core::log::Output {
 public:
  std::expected<void, core::IoError> write_line(std::string_view line) override {
    std::lock_guard lock(mutex);
    text += line;
    return {};
  }
  std::mutex mutex;
  std::string text;
};

// The router keeps a pointer to updating_, so the server is stopped in TearDown before that member
// is destroyed.
class ApiServerTest : public testing::Test {
 protected:
  void SetUp() override {
    RouteHandlers handlers;
    handlers.emplace("get_status_handler", [](const RouteCall&) { return http::ServerResponse::text(200, "status"); });
    // with_body parses the JSON body into ImportRecoveryPhraseRequest before the lambda runs. The
    // answer is the phrase's length, which lets tests confirm the body arrived whole: "words"
    // gives "5", "x" gives "1", "ab" gives "2".
    handlers.emplace("import_recovery_phrase_handler",
                     with_body<ImportRecoveryPhraseRequest>([](const RouteCall&, ImportRecoveryPhraseRequest body) {
                       return http::ServerResponse::text(200, std::to_string(body.phrase.size()));
                     }));
    handlers.emplace("auth_callback_handler",
                     [](const RouteCall&) { return http::ServerResponse::text(200, "callback"); });
    auto bound = core::http::Server::bind({});
    ASSERT_TRUE(bound) << bound.error().message();
    server_ = std::move(*bound);
    server_->start(build_router({kToken, &updating_}, std::move(handlers)));
  }
  void TearDown() override { server_->stop(); }

  std::atomic<bool> updating_{false};
  std::unique_ptr<core::http::Server> server_;
};

// The four requests share one keep-alive connection: wrong token gives 401, text/plain gives 415,
// a body missing "phrase" gives 422, and a valid one gives 200 with "5", the length of "words". If
// a refused body were left unread, its bytes would be taken as the next request head and the later
// answers would not match.
TEST_F(ApiServerTest, ConnectionStaysUsableAfterARefusedBody) {
  Client client(server_->port());
  client.send(raw("POST", "/api/recovery-phrase", R"({"phrase":"words"})", "wrong"));
  EXPECT_EQ(client.read().result_int(), 401u);
  client.send(raw("POST", "/api/recovery-phrase", R"({"phrase":"words"})", kToken, "text/plain"));
  const auto refused = client.read();
  EXPECT_EQ(refused.result_int(), 415u);
  EXPECT_EQ(refused.body(), "Expected request with `Content-Type: application/json`");
  client.send(raw("POST", "/api/recovery-phrase", "{}"));
  EXPECT_EQ(client.read().result_int(), 422u);
  client.send(raw("POST", "/api/recovery-phrase", R"({"phrase":"words"})"));
  const auto taken = client.read();
  EXPECT_EQ(taken.result_int(), 200u);
  EXPECT_EQ(taken.body(), "5");
}

// The object {"phrase":"x"} is 14 bytes, padded with spaces (valid JSON whitespace) to exactly
// MAX_JSON_BODY_BYTES; that body is accepted and answers "1". One byte more gives 413 with the
// core's message, and the connection still serves the next request.
TEST_F(ApiServerTest, BodyLimit) {
  const std::string object = R"({"phrase":"x"})";
  Client client(server_->port());
  client.send(raw("POST", "/api/recovery-phrase", object + std::string(MAX_JSON_BODY_BYTES - object.size(), ' ')));
  EXPECT_EQ(client.read().body(), "1");
  client.send(raw("POST", "/api/recovery-phrase", object + std::string(MAX_JSON_BODY_BYTES + 1 - object.size(), ' ')));
  const auto over = client.read();
  EXPECT_EQ(over.result_int(), 413u);
  EXPECT_EQ(over.body(), "Failed to buffer the request body: length limit exceeded");
  client.send(raw("GET", "/api/status"));
  EXPECT_EQ(client.read().body(), "status");
}

// HEAD reports the Content-Length of the GET body "status" (6 bytes) but sends no body. A POST to
// the same path gives 405 with an Allow list and an empty body.
TEST_F(ApiServerTest, HeadAndMethodNotAllowed) {
  Client client(server_->port());
  client.send(raw("HEAD", "/api/status"));
  const auto head = client.read(true);
  EXPECT_EQ(head.result_int(), 200u);
  EXPECT_EQ(head[bhttp::field::content_length], "6");
  EXPECT_TRUE(head.body().empty());
  client.send(raw("POST", "/api/status"));
  const auto wrong = client.read();
  EXPECT_EQ(wrong.result_int(), 405u);
  EXPECT_EQ(wrong[bhttp::field::allow], "GET, HEAD");
  EXPECT_TRUE(wrong.body().empty());
}

TEST_F(ApiServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Client client(server_->port());
  // Sent in one write, the answers must come back in request order. The unknown path gives 404,
  // and the phrase "ab" gives "2". Status with an empty token gives 401, while the auth callback
  // with an empty token is still served.
  client.send(raw("GET", "/api/unknown") + raw("POST", "/api/recovery-phrase", R"({"phrase":"ab"})") +
              raw("GET", "/api/status", "", "") + raw("GET", "/api/auth/callback?code=1", "", ""));
  EXPECT_EQ(client.read().result_int(), 404u);
  EXPECT_EQ(client.read().body(), "2");
  EXPECT_EQ(client.read().result_int(), 401u);
  EXPECT_EQ(client.read().body(), "callback");
}

TEST_F(ApiServerTest, ClientsWithoutTheTokenCannotHoldTheApi) {
  // Every slot taken by local programs without the token: silent, refused and kept alive, or a head half sent.
  std::vector<std::unique_ptr<Client>> others;
  // Opens 192 connections, 64 of each kind chosen by i % 3: 0 sends nothing, 1 gets its 401 and
  // stays open, 2 sends a head with no closing blank line.
  for (int i = 0; i < 3 * 64; ++i) {
    auto& other = others.emplace_back(std::make_unique<Client>(server_->port()));
    if (i % 3 == 1) {
      other->send(raw("GET", "/api/status", "", "wrong"));
      ASSERT_EQ(other->read().result_int(), 401u);
    } else if (i % 3 == 2) {
      other->send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
  }
  Client client(server_->port());
  client.send(raw("GET", "/api/status"));
  // Asserting readability first makes the test fail after 5 seconds instead of blocking in read
  // when the server does not answer.
  ASSERT_TRUE(client.readable_within(std::chrono::seconds(5)));
  EXPECT_EQ(client.read().body(), "status");
}

// Each request carries a value that must not reach the trace log: a query parameter, a malformed
// body (trailing comma, 400), an unknown field (422), and the token itself.
TEST_F(ApiServerTest, TraceNeverCarriesQueryBodyOrRejection) {
  auto output = std::make_shared<CaptureOutput>();
  core::log::install(std::make_unique<core::log::Logger>(*core::log::Filter::parse("trace"),
                                                         std::vector<std::shared_ptr<core::log::Output>>{output}, false));
  Client client(server_->port());
  client.send(raw("GET", "/api/auth/callback?code=secret-code", "", ""));
  EXPECT_EQ(client.read().body(), "callback");
  client.send(raw("POST", "/api/recovery-phrase", R"({"phrase":"secret words",})"));
  EXPECT_EQ(client.read().result_int(), 400u);
  client.send(raw("POST", "/api/recovery-phrase", R"({"secret":1})"));
  EXPECT_EQ(client.read().result_int(), 422u);
  client.send(raw("GET", "/api/status"));
  EXPECT_EQ(client.read().result_int(), 200u);
  // Installing an empty logger before reading stops further writes to output, and the shared_ptr
  // keeps output alive for the checks.
  core::log::install(std::make_unique<core::log::Logger>(core::log::Filter{},
                                                         std::vector<std::shared_ptr<core::log::Output>>{}, false));

  std::lock_guard lock(output->mutex);
  // The trailing space shows the logged uri ends at the path, with the query string cut off.
  EXPECT_NE(output->text.find("uri=/api/auth/callback "), std::string::npos) << output->text;
  EXPECT_EQ(output->text.find("secret"), std::string::npos) << output->text;
  EXPECT_EQ(output->text.find(kToken), std::string::npos) << output->text;
  EXPECT_EQ(output->text.find("missing field"), std::string::npos) << output->text;
  EXPECT_EQ(output->text.find("Failed to"), std::string::npos) << output->text;
}

}  // namespace
}  // namespace ormavel::daemon::api
