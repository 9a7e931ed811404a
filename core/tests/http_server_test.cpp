/*
 * Tests the HTTP server over raw sockets. It covers early answers decided before the body is read,
 * body limits and framing errors, HEAD and pipelining, scripted faults, the connection cap,
 * per-phase deadlines, stopping, bind errors and request tracing. TestHandler decides in
 * before_body whether to answer at once or to read the body, then handle builds the answer; its
 * latches let a test hold a request inside the handler. The fixture binds on a manual clock with
 * one shared handler. Other tests bind their own servers with custom options through started.
 */
#include <future>
#include <latch>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http_socket_client.h"
#include "sanitized_build.h"

#include "ormavel/core/http/router.h"
#include "ormavel/core/http/server.h"
#include "ormavel/core/log/log.h"

namespace ormavel::core::http {
namespace {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

// A 2 MiB limit on every routed body; tests send exactly this much and one byte more.
constexpr std::uint64_t kLimit = 2 * 1024 * 1024;

// Routes through the real route table; /block holds its answer until released.
class TestHandler final : public Handler {
 public:
  // Registration results are discarded because the patterns are fixed.
  TestHandler() {
    for (auto [method, pattern] : {std::pair{"GET", "/status"}, {"POST", "/echo"}, {"POST", "/optional"},
                                   {"GET", "/block"}, {"GET", "/huge"}, {"GET", "/fault/:kind"}}) {
      (void)routes_.add(method, pattern);
    }
  }

  // Runs before any body byte is read. A present x-token other than "right" gets 401, and a
  // missing one passes. Then route lookup answers 404 or 405 with the allow list, or else the body
  // is read up to kLimit.
  BodyDecision before_body(const RequestHead& head) override {
    if (auto token = head.header("x-token"); token && *token != "right") {
      return BodyDecision::respond(ServerResponse::empty(401));
    }
    RouteResult result = routes_.match(head.method, head.target);
    if (std::holds_alternative<NotFound>(result)) return BodyDecision::respond(ServerResponse::empty(404));
    if (auto* wrong = std::get_if<MethodNotAllowed>(&result)) {
      ServerResponse answer = ServerResponse::empty(405);
      answer.headers.push_back({"allow", wrong->allow});
      return BodyDecision::respond(answer);
    }
    BodyDecision decision = BodyDecision::read(kLimit);
    // Only /optional keeps going past the limit; handle then sees body_over_limit, where other
    // routes would get 413.
    decision.tolerate_over_limit = target_path(head.target) == "/optional";
    return decision;
  }

  ServerResponse handle(ServerRequest request) override {
    std::string_view path = target_path(request.head.target);
    if (path == "/status") return ServerResponse::text(200, "ok-status");
    if (path == "/echo") return ServerResponse::text(200, std::move(request.body));
    if (path == "/optional") {
      return ServerResponse::text(200, request.body_over_limit ? "over" : std::to_string(request.body.size()));
    }
    // More than the socket buffers of both ends hold.
    if (path == "/huge") return ServerResponse::text(200, std::string(16 * 1024 * 1024, 'h'));
    if (path == "/block") {
      // entered tells the test the request is inside the handler, and release blocks this server
      // thread until the test counts down. Each latch counts once, so /block works once per
      // handler.
      entered.count_down();
      release.wait();
      return ServerResponse::text(200, "released");
    }
    ServerResponse answer = ServerResponse::text(200, "0123456789");
    if (path == "/fault/close") answer.fault = Fault{Fault::Kind::Close, std::nullopt, {}};
    // The test expects the body to stop after "0123", four bytes, followed by a reset. The pause
    // still delivers the whole body and runs the callback that sets paused.
    if (path == "/fault/reset") answer.fault = Fault{Fault::Kind::Reset, 4, {}};
    if (path == "/fault/pause") answer.fault = Fault{Fault::Kind::Pause, 3, [this] { paused = true; }};
    return answer;
  }

  std::latch entered{1};
  std::latch release{1};
  // Written on a server thread and read by the test, hence the atomic.
  std::atomic<bool> paused{false};

 private:
  RouteTable routes_;
};

using Client = test_http::SocketClient;

// Content-Length is always sent, even for an empty GET body. Each extra header must end in CR LF.
std::string request(std::string_view method, std::string_view target, std::string_view body = "",
                    std::string_view extra_headers = "") {
  return fmt::format("{} {} HTTP/1.1\r\nHost: test\r\n{}Content-Length: {}\r\n\r\n{}", method, target,
                     extra_headers, body.size(), body);
}

class HttpServerTest : public testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    // The stop test waits on this clock for sleeping timers, and the traced latency reads 0 ms
    // from it.
    options.clock = &clock_;
    auto bound = Server::bind(options);
    ASSERT_TRUE(bound) << bound.error().message();
    server_ = std::move(*bound);
    server_->start(handler_);
  }

  ManualClock clock_{ManualClock::Mode::Manual};
  // Shared with the server so the tests can reach the latches and paused.
  std::shared_ptr<TestHandler> handler_ = std::make_shared<TestHandler>();
  std::unique_ptr<Server> server_;
};

TEST_F(HttpServerTest, EarlyAnswersKeepTheConnectionUsable) {
  struct Case {
    std::string name;
    std::string raw;
    unsigned status;
    std::string allow = "";
    std::string body = "";
  };
  // One byte over the limit.
  const std::string big(kLimit + 1, 'x');
  // Every case is answered before its body is read. The keep-alive flag and the follow-up GET show
  // the server skipped the unread body on the same connection. The 0xFF header byte reaches the
  // token check, giving 401 and not a parse error.
  const Case cases[] = {
      {"refused token, body unread", request("POST", "/echo", "{\"a\":1}", "x-token: wrong\r\n"), 401},
      {"header byte above 127 reaches the handler", request("POST", "/echo", "abc", "X-Token: r\xFFght\r\n"), 401},
      {"unknown path", request("POST", "/nowhere", "abc"), 404},
      {"wrong method", request("POST", "/status", "abc"), 405, "GET, HEAD"},
      {"body over the limit", request("POST", "/echo", big), 413, "",
       "Failed to buffer the request body: length limit exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server_->port());
    client.send(c.raw);
    auto answer = client.read();
    EXPECT_EQ(answer.result_int(), c.status);
    EXPECT_EQ(answer[bhttp::field::allow], c.allow);
    EXPECT_EQ(answer.body(), c.body);
    EXPECT_TRUE(answer.keep_alive());

    client.send(request("GET", "/status"));
    auto next = client.read();
    EXPECT_EQ(next.result_int(), 200u);
    EXPECT_EQ(next.body(), "ok-status");
  }
}

TEST_F(HttpServerTest, EarlyAnswerToAnAnnouncedBodyClosesTheConnection) {
  // The client waits for 100 Continue and never sends the body.
  Client client(server_->port());
  // With Expect: 100-continue the client holds back the body, so the server cannot skip it. It
  // closes after the early answer, which shows as keep_alive false and eof.
  client.send("POST /echo HTTP/1.1\r\nHost: t\r\nx-token: wrong\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n");
  auto answer = client.read();
  EXPECT_EQ(answer.result_int(), 401u);
  EXPECT_FALSE(answer.keep_alive());
  EXPECT_EQ(client.read_to_end().second, net::error::eof);
}

TEST_F(HttpServerTest, BodyLimitIsInclusive) {
  Client client(server_->port());
  // Exactly kLimit bytes is accepted.
  client.send(request("POST", "/echo", std::string(kLimit, 'a')));
  auto answer = client.read();
  EXPECT_EQ(answer.result_int(), 200u);
  EXPECT_EQ(answer.body().size(), kLimit);

  // A chunked body is refused once it passes the limit; its rest is not read.
  Client chunked(server_->port());
  // One chunk of kLimit + 1 bytes, its size written in hex as chunked framing requires.
  chunked.send(fmt::format("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                           kLimit + 1, std::string(kLimit + 1, 'b')));
  auto refused = chunked.read();
  EXPECT_EQ(refused.result_int(), 413u);
  EXPECT_EQ(refused[bhttp::field::content_type], "text/plain; charset=utf-8");
  EXPECT_FALSE(refused.keep_alive());

  // A route whose body is optional is told instead.
  Client optional(server_->port());
  // An over-limit body yields "over", and a second request on the same connection yields "2" for
  // "{}", so the connection stays usable after a tolerated overflow.
  optional.send(request("POST", "/optional", std::string(kLimit + 1, 'c')));
  EXPECT_EQ(optional.read().body(), "over");
  optional.send(request("POST", "/optional", "{}"));
  EXPECT_EQ(optional.read().body(), "2");
}

TEST_F(HttpServerTest, UnparsableBodyOrAmbiguousFramingAnswers400AndCloses) {
  struct Case {
    std::string name;
    std::string raw;
  };
  const std::string chunked = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  // In every case the body's framing cannot be known, from a bad chunk or from conflicting or
  // unknown codings. The server cannot find the next request, so it answers 400 and closes.
  const Case cases[] = {
      {"chunk size not hex", chunked + "zz\r\nab\r\n0\r\n\r\n"},
      {"negative chunk size", chunked + "-1\r\nab\r\n0\r\n\r\n"},
      {"chunk size beyond 2^64", chunked + "10000000000000000\r\nab\r\n0\r\n\r\n"},
      {"CRLF missing after chunk data", chunked + "2\r\nabX\r\n0\r\n\r\n"},
      {"Content-Length, then Transfer-Encoding",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"Transfer-Encoding, then Content-Length",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n"},
      {"a coding other than chunked, with Content-Length",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nab"},
      {"a coding other than chunked", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server_->port());
    client.send(c.raw);
    auto answer = client.read();
    EXPECT_EQ(answer.result_int(), 400u);
    EXPECT_FALSE(answer.keep_alive());
    // Nothing follows the 400 before eof.
    EXPECT_EQ(client.read_to_end(), std::make_pair(std::string(), boost::system::error_code(net::error::eof)));
  }
}

TEST_F(HttpServerTest, HeadAnswersWithTheGetHeadersOnly) {
  Client client(server_->port());
  client.send(request("HEAD", "/status"));
  // Tells the reader to expect no body. Content-Length 9 is the length of "ok-status".
  auto answer = client.read(/*head=*/true);
  EXPECT_EQ(answer.result_int(), 200u);
  EXPECT_EQ(answer[bhttp::field::content_length], "9");
  EXPECT_EQ(answer.body(), "");
  // Had any body byte been sent, this answer would not parse.
  client.send(request("GET", "/status"));
  EXPECT_EQ(client.read().body(), "ok-status");
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Client client(server_->port());
  // Four requests in one write. The third is refused early, so its body must be skipped for the
  // fourth to parse.
  client.send(request("GET", "/status") + request("POST", "/echo", "second") +
              request("POST", "/echo", "refused", "x-token: wrong\r\n") + request("POST", "/echo", "fourth"));
  EXPECT_EQ(client.read().body(), "ok-status");
  EXPECT_EQ(client.read().body(), "second");
  EXPECT_EQ(client.read().result_int(), 401u);
  EXPECT_EQ(client.read().body(), "fourth");
}

TEST_F(HttpServerTest, BodyOfKnownLengthArrivesWholeHoweverItIsSent) {
  struct Case {
    const char* name;
    std::size_t size;
    bool split;  // the head with half the body, then the rest with the next request
  };
  const Case cases[] = {
      {"inside the short-string buffer", 7, false},
      {"just past the short-string buffer", 22, true},
      {"a few kilobytes, in pieces", 4'000, true},
      {"larger than the socket buffers", 1'500'000, true},
      {"the limit, whole", kLimit, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.size, '\0');
    // Bytes cycle through 23 letters, so a piece lost, doubled or shifted changes the content.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
    const std::string raw = request("POST", "/echo", body) + request("GET", "/status");
    Client client(server_->port());
    if (c.split) {
      // head is the length of the first request's head. For the 22-byte case the first send ends
      // after 11 body bytes, and the second carries the other 11 plus the GET.
      const std::size_t head = raw.size() - body.size() - request("GET", "/status").size();
      client.send(raw.substr(0, head + c.size / 2));
      client.send(raw.substr(head + c.size / 2));
    } else {
      client.send(raw);
    }
    EXPECT_EQ(client.read().body(), body);
    EXPECT_EQ(client.read().body(), "ok-status");
  }
}

TEST_F(HttpServerTest, ScriptedFaultsCutOrHoldTheAnswer) {
  {
    Client client(server_->port());
    client.send(request("GET", "/fault/close"));
    auto [bytes, how] = client.read_to_end();
    // The close fault ends the connection cleanly without sending a single byte.
    EXPECT_EQ(bytes, "");
    EXPECT_EQ(how, net::error::eof);
  }
  {
    Client client(server_->port());
    client.send(request("GET", "/fault/reset"));
    auto [bytes, how] = client.read_to_end();
    // The head and the first four body bytes arrive, then a reset instead of a clean close.
    EXPECT_TRUE(bytes.ends_with("\r\n\r\n0123")) << bytes;
    EXPECT_EQ(how, net::error::connection_reset);
  }
  {
    Client client(server_->port());
    client.send(request("GET", "/fault/pause"));
    // The pause fault delays the answer but still delivers it whole.
    EXPECT_EQ(client.read().body(), "0123456789");
    EXPECT_TRUE(handler_->paused);
  }
}

// Returns null when binding fails, which callers check with ASSERT_TRUE.
std::unique_ptr<Server> started(const ServerOptions& options, std::shared_ptr<Handler> handler) {
  auto bound = Server::bind(options);
  if (!bound) return nullptr;
  (*bound)->start(std::move(handler));
  return std::move(*bound);
}

TEST(HttpServerCap, IdleConnectionGivesItsSlotButAHandlerKeepsIt) {
  ServerOptions options;
  options.max_connections = 1;
  auto handler = std::make_shared<TestHandler>();
  auto server = started(options, handler);
  ASSERT_TRUE(server);

  Client idle(server->port());
  idle.send(request("GET", "/status"));
  ASSERT_EQ(idle.read().result_int(), 200u);
  Client busy(server->port());
  busy.send(request("GET", "/block"));
  handler->entered.wait();
  // With one slot, the idle kept-alive connection is closed to admit /block.
  EXPECT_EQ(idle.read_to_end().second, net::error::eof);

  // A connection inside the handler is never closed to make room: the next one waits for it.
  Client waiting(server->port());
  waiting.send(request("GET", "/status"));
  handler->release.count_down();
  EXPECT_EQ(busy.read().body(), "released");
  // waiting is answered only once release lets /block finish and free the slot.
  ASSERT_TRUE(waiting.readable_within(std::chrono::seconds(5)));
  EXPECT_EQ(waiting.read().body(), "ok-status");
}

// Ways a local client can sit on a connection without finishing a request.
enum class Stall { Silent, HalfHead, KeptAlive, HalfBody, UnreadAnswer };

// Silent only connects, and HalfHead stops before the blank line. KeptAlive finishes one request,
// HalfBody sends 10 of 100 body bytes, and UnreadAnswer asks for 16 MiB and reads none of it.
void hold(Client& client, Stall stall) {
  switch (stall) {
    case Stall::Silent: break;
    case Stall::HalfHead: client.send("GET /status HTTP/1.1\r\nHost: t\r\n"); break;
    case Stall::KeptAlive:
      client.send(request("GET", "/status"));
      (void)client.read();
      break;
    case Stall::HalfBody:
      // The 100 Continue shows that the server has taken the request in.
      client.send("POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 100\r\n\r\n");
      (void)client.read();
      client.send("ten bytes!");
      break;
    case Stall::UnreadAnswer: client.send(request("GET", "/huge")); break;
  }
}

TEST(HttpServerCap, RequestIsAnsweredWhateverHoldsEverySlot) {
  struct Case {
    std::string name;
    Stall stall;
    std::size_t max_connections;
    int clients;
  };
  // The 500-client case puts far more silent connections than the cap of 64 ahead of the real
  // request.
  const Case cases[] = {
      {"64 silent connections", Stall::Silent, 64, 64},
      {"500 silent connections", Stall::Silent, 64, 500},
      {"heads that stop halfway", Stall::HalfHead, 64, 64},
      {"kept-alive connections", Stall::KeptAlive, 64, 64},
      {"bodies that stop halfway", Stall::HalfBody, 16, 16},
      {"answers never read", Stall::UnreadAnswer, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.max_connections = c.max_connections;
    auto server = started(options, std::make_shared<TestHandler>());
    ASSERT_TRUE(server);
    std::vector<std::unique_ptr<Client>> others;
    for (int i = 0; i < c.clients; ++i) {
      others.push_back(std::make_unique<Client>(server->port()));
      hold(*others.back(), c.stall);
    }
    Client client(server->port());
    client.send(request("GET", "/status", "", "x-token: right\r\n"));
    // Each connection over the cap starts a thread, which ThreadSanitizer makes slow.
    ASSERT_TRUE(client.readable_within(std::chrono::seconds(5) * kSlowdown));
    EXPECT_EQ(client.read().body(), "ok-status");
  }
}

TEST(HttpServerDeadlines, StalledConnectionIsClosedAfterItsDeadline) {
  struct Case {
    std::string name;
    Stall stall;
    // Pointer to member choosing which deadline the case shortens.
    Clock::Duration ServerDeadlines::*deadline;
  };
  const Case cases[] = {
      {"kept alive", Stall::KeptAlive, &ServerDeadlines::idle},
      {"silent", Stall::Silent, &ServerDeadlines::head},
      {"head stops halfway", Stall::HalfHead, &ServerDeadlines::head},
      {"body stops halfway", Stall::HalfBody, &ServerDeadlines::body},
      {"answer never read", Stall::UnreadAnswer, &ServerDeadlines::write},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    // Only the deadline under test is shortened, to 50 ms.
    options.deadlines.*c.deadline = std::chrono::milliseconds(50);
    auto server = started(options, std::make_shared<TestHandler>());
    ASSERT_TRUE(server);
    Client client(server->port());
    hold(client, c.stall);
    EXPECT_TRUE(client.closed_within(std::chrono::seconds(5)));
  }
}

TEST(HttpServerStop, StalledClientsDoNotHoldTheStop) {
  ServerOptions options;
  // Only pressed_progress is shortened, and stop must still finish within 5 s with one client of
  // each stall kind attached.
  options.deadlines.pressed_progress = std::chrono::milliseconds(50);
  auto server = started(options, std::make_shared<TestHandler>());
  ASSERT_TRUE(server);
  std::vector<std::unique_ptr<Client>> clients;
  for (Stall stall : {Stall::Silent, Stall::HalfHead, Stall::KeptAlive, Stall::HalfBody, Stall::UnreadAnswer}) {
    clients.push_back(std::make_unique<Client>(server->port()));
    hold(*clients.back(), stall);
  }
  // Far shorter than the 30 s grace that a request in flight would get.
  auto stopped = std::async(std::launch::async, [&] { server->stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  for (auto& client : clients) EXPECT_TRUE(client->closed_within(std::chrono::seconds(5)));
}

TEST(HttpServerBind, PortInUseAndBadAddressAreReported) {
  // Binding with default options succeeds, and its port is reused below.
  auto first = Server::bind({});
  ASSERT_TRUE(first);
  ServerOptions same;
  same.port = (*first)->port();
  auto second = Server::bind(same);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ServerError::Kind::Bind);
  // The raw OS error is kept in cause and also ends the message text.
  EXPECT_EQ(second.error().cause.os_error, EADDRINUSE);
  EXPECT_TRUE(second.error().message().ends_with(fmt::format("(os error {})", EADDRINUSE)));

  ServerOptions host_name;
  host_name.address = "localhost";
  auto refused = Server::bind(host_name);
  ASSERT_FALSE(refused);
  // The address must be a literal IP; a host name is refused rather than resolved.
  EXPECT_EQ(refused.error().message(), "invalid IP address syntax");
}

TEST_F(HttpServerTest, StopFinishesTheRequestInFlightAndClosesIdleConnections) {
  Client idle(server_->port());
  idle.send(request("GET", "/status"));
  ASSERT_EQ(idle.read().result_int(), 200u);

  Client busy(server_->port());
  busy.send(request("GET", "/block"));
  handler_->entered.wait();

  // stop blocks until the held request finishes, so it runs on its own thread.
  std::thread stopper([&] { server_->stop(); });
  // Beside the watchdog, the grace timer sleeps once stop has shut the acceptor and waits for connections.
  clock_.wait_for_sleepers(2);
  // Once the acceptor is shut, the idle connection is closed and a new connection is refused.
  EXPECT_EQ(idle.read_to_end().second, net::error::eof);
  EXPECT_THROW(Client{server_->port()}, boost::system::system_error);

  handler_->release.count_down();
  auto answer = busy.read();
  EXPECT_EQ(answer.body(), "released");
  // The answer to the request in flight carries Connection: close.
  EXPECT_FALSE(answer.keep_alive());
  stopper.join();
}

class CaptureOutput final : public log::Output {
 public:
  // Server threads may log at the same time, so appends take the mutex.
  std::expected<void, IoError> write_line(std::string_view line) override {
    std::lock_guard lock(mutex);
    text += line;
    return {};
  }
  std::mutex mutex;
  std::string text;
};

TEST_F(HttpServerTest, RequestTraceShowsThePathButNeverTheQueryOrBody) {
  auto output = std::make_shared<CaptureOutput>();
  // Logs the ormavel_http target at debug level into the capture. An empty logger is installed
  // again after the two requests.
  log::install(std::make_unique<log::Logger>(*log::Filter::parse("ormavel_http=debug"),
                                             std::vector<std::shared_ptr<log::Output>>{output}, false));
  Client client(server_->port());
  client.send(request("POST", "/echo?code=secret-code", "secret-body"));
  ASSERT_EQ(client.read().body(), "secret-body");
  client.send(request("GET", "/status"));
  ASSERT_EQ(client.read().result_int(), 200u);
  // Replaced before checking, so later tests do not log into this capture.
  log::install(std::make_unique<log::Logger>(log::Filter{}, std::vector<std::shared_ptr<log::Output>>{}, false));

  std::lock_guard lock(output->mutex);
  // The trace names the path without its query, and latency reads 0 ms from the fixture's clock.
  EXPECT_NE(output->text.find("request{method=POST uri=/echo version=HTTP/1.1}: ormavel_http: finished "
                              "processing request latency=0 ms status=200"),
            std::string::npos)
      << output->text;
  // "secret" appears in both the query and the body, so one search covers both.
  EXPECT_EQ(output->text.find("secret"), std::string::npos) << output->text;
}

}  // namespace
}  // namespace ormavel::core::http
