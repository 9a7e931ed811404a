/*
 * Tests how the UI finds and talks to its daemon. The covered pieces are candidate URLs and the
 * API base derived from a bind address, error text built from a response, decoding of responses,
 * and the transport failure classes. Further tests cover probing candidates and remembering the
 * base, redirects, and parsing kernel socket tables to check who owns a listening port. The last
 * test starts a real listener under another user to show it gets no request.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "commands/daemon_state.h"
#include "commands/listener_owner.h"
#include "fake_daemon.h"

namespace ormavel::ui {
namespace {

using ::testing::ElementsAre;
using testing::FakeDaemon;
using testing::InvokeHarness;
using testing::Scripted;

// A loopback host expands to the given URL first, then the fallback ports 18765, 28765, 38765,
// 48765 and 8765. The given port appears once, so port 80 yields six entries and 18765 yields
// five. Any other host, including wildcard or IPv6 loopback, stays a single candidate.
TEST(DaemonUrlCandidates, LoopbackHostsGetTheFallbackPorts) {
  EXPECT_THAT(daemon_url_candidates("http://127.0.0.1:18765"),
              ElementsAre("http://127.0.0.1:18765", "http://127.0.0.1:28765", "http://127.0.0.1:38765",
                          "http://127.0.0.1:48765", "http://127.0.0.1:8765"));
  EXPECT_THAT(daemon_url_candidates("http://localhost:18765"),
              ElementsAre("http://localhost:18765", "http://localhost:28765", "http://localhost:38765",
                          "http://localhost:48765", "http://localhost:8765"));
  EXPECT_THAT(daemon_url_candidates("http://127.0.0.1:80"),
              ElementsAre("http://127.0.0.1:80", "http://127.0.0.1:18765", "http://127.0.0.1:28765",
                          "http://127.0.0.1:38765", "http://127.0.0.1:48765", "http://127.0.0.1:8765"));
  for (const char* single : {"http://0.0.0.0:18765", "http://[::1]:18765", "http://example.test:18765", "not a url"}) {
    EXPECT_THAT(daemon_url_candidates(single), ElementsAre(single));
  }
}

// Wildcard, non-loopback and unknown host addresses all become 127.0.0.1. Only "::1", in brackets,
// and "localhost" are kept as given.
TEST(DaemonApiBase, FollowsTheDaemonsBindRule) {
  EXPECT_EQ(daemon_api_base("127.0.0.1", 18765), "http://127.0.0.1:18765");
  EXPECT_EQ(daemon_api_base("0.0.0.0", 18765), "http://127.0.0.1:18765");
  EXPECT_EQ(daemon_api_base("192.168.1.4", 1), "http://127.0.0.1:1");
  EXPECT_EQ(daemon_api_base("::1", 5), "http://[::1]:5");
  EXPECT_EQ(daemon_api_base("::", 5), "http://127.0.0.1:5");
  EXPECT_EQ(daemon_api_base("localhost", 5), "http://localhost:5");
  EXPECT_EQ(daemon_api_base("daemon.example", 5), "http://127.0.0.1:5");
}

// The code is taken only when it is a string. The message comes from "message", or from "error"
// only when "message" is absent, so a numeric message gives "" rather than "E". A body that is not
// an object gives request_failed with an empty message.
TEST(ErrorFromResponse, TakesCodeAndMessageOnlyFromAnObject) {
  struct Case {
    std::uint16_t status;
    std::string_view body;
    std::string_view text;
  } cases[] = {
      {401, "", R"({"code":"request_failed","message":"","status":401})"},
      {502, "bad gateway", R"({"code":"request_failed","message":"","status":502})"},
      {400, R"({"error":"E"})", R"({"code":"request_failed","message":"E","status":400})"},
      {400, R"({"message":5,"error":"E"})", R"({"code":"request_failed","message":"","status":400})"},
      {409, R"({"code":"operation_busy","message":"say \"hi\""})",
       R"({"code":"operation_busy","message":"say \"hi\"","status":409})"},
      {409, R"({"code":7,"message":"m"})", R"({"code":"request_failed","message":"m","status":409})"},
      {500, R"(["code"])", R"({"code":"request_failed","message":"","status":500})"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_from_response(c.status, c.body), c.text) << c.body;
}

// A 200 whose body is not a status object is a parse error. A 503 becomes the error_from_response
// text. A 204 succeeds whatever its body holds.
TEST(ParseResponse, DecodesOnlyTwoHundreds) {
  DaemonResponse answer;
  answer.status = 200;
  answer.body = "[]";
  EXPECT_THAT(parse_status_response(answer).error(), ::testing::StartsWith("Failed to parse response: "));
  answer.status = 503;
  EXPECT_EQ(parse_status_response(answer).error(), R"({"code":"request_failed","message":"","status":503})");
  answer.status = 204;
  answer.body = "not json";
  EXPECT_TRUE(ensure_success(answer));
}

// The transport classification: each failure also clears the remembered base.
TEST(DaemonRequest, TransportFailuresAreClassifiedAndForgetTheBase) {
  // A GET that hangs counts as a connection failure, but a POST that hangs or is cut after its
  // head counts as uncertain, since the daemon may have acted on it.
  FakeDaemon daemon;
  daemon.script("GET /api/hang", Scripted{.never_answer = true});
  daemon.script("POST /api/hang", Scripted{.never_answer = true});
  daemon.script("POST /api/cut", Scripted{.body = "partial", .cut_after_head = true});
  // closed_port gives a local port with nothing listening, so the connection is refused.
  const std::string refused = "http://127.0.0.1:" + std::to_string(test_http::closed_port());
  struct Case {
    std::string base;
    std::string_view method;
    std::string_view path;
    std::string_view error;
  } cases[] = {
      {refused, "POST", "/api/cancel", kConnectionFailed},
      {daemon.base(), "GET", "/api/hang", kConnectionFailed},
      {daemon.base(), "POST", "/api/hang", kRequestUncertain},
      {daemon.base(), "POST", "/api/cut", kRequestUncertain},
  };
  for (const auto& c : cases) {
    // short_client's 400 ms timeout ends the hanging cases quickly.
    DaemonState state(c.base, "t0ken", testing::short_client());
    state.set_active_base(c.base);
    // A refused port has no listener; the owner check alone would refuse it first.
    state.listener_owned = [](std::string_view, std::uint16_t) { return true; };
    auto answer = daemon_request(state, c.method, c.path);
    ASSERT_FALSE(answer) << c.path;
    EXPECT_EQ(answer.error(), c.error) << c.method << " " << c.path;
    // Every transport failure clears the remembered base, so the next request probes again.
    EXPECT_FALSE(state.active_base()) << c.path;
  }
}

// Without a remembered base, daemon_request probes each candidate with GET /api/status in order.
// It skips a refused port, a 401, and a body that is not a status, then sends the real request to
// the first good one.
TEST(DaemonRequest, ProbesCandidatesInOrderThenUsesTheRememberedBase) {
  FakeDaemon unauthorised;
  unauthorised.script("GET /api/status", Scripted{.status = 401});
  FakeDaemon not_a_status;
  not_a_status.script("GET /api/status", Scripted{.body = "[]"});
  FakeDaemon daemon;
  daemon.script("GET /api/settings", Scripted{.status = 409, .body = R"({"code":"operation_busy","message":"m"})"});
  const std::string refused = "http://127.0.0.1:" + std::to_string(test_http::closed_port());
  DaemonState state("http://127.0.0.1:1", "t0ken");
  std::vector<std::string> asked;
  // The hook records each lookup, so the test can show candidates are fetched once, from the
  // configured base.
  state.candidates = [&](std::string_view base) {
    asked.emplace_back(base);
    return std::vector<std::string>{refused, unauthorised.base(), not_a_status.base(), daemon.base()};
  };

  auto first = daemon_request(state, "GET", "/api/settings");
  ASSERT_TRUE(first);
  // An HTTP error status is still a successful answer here. Only transport failures come back as
  // errors.
  EXPECT_EQ(first->status, 409);
  EXPECT_THAT(asked, ElementsAre("http://127.0.0.1:1"));
  EXPECT_EQ(state.active_base(), daemon.base());
  EXPECT_EQ(unauthorised.log().size(), 1u);
  EXPECT_EQ(not_a_status.log().size(), 1u);
  // The chosen daemon sees the probe and then the request, each with the token.
  ASSERT_EQ(daemon.log().size(), 2u);
  EXPECT_EQ(daemon.log()[0].target, "/api/status");
  EXPECT_EQ(daemon.log()[0].header("x-ormavel-ui-token"), "t0ken");
  EXPECT_EQ(daemon.log()[1].target, "/api/settings");
  EXPECT_EQ(daemon.log()[1].header("x-ormavel-ui-token"), "t0ken");

  // A refusal keeps the base: the next request goes straight there.
  ASSERT_TRUE(daemon_request(state, "GET", "/api/settings"));
  // The second request triggers neither a new lookup nor a second probe.
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(daemon.log().size(), 3u);
}

// The first block shows that a single refused candidate gives a connection failure and leaves no
// base. In the second, the configured base has no valid port: the call fails as a request failure,
// sends nothing even though a working base is remembered, and keeps that base, unlike the
// transport failures above.
TEST(DaemonRequest, NoCandidateOrAnUnbuildableRequest) {
  DaemonState nobody_home("http://127.0.0.1:" + std::to_string(test_http::closed_port()), "t0ken");
  nobody_home.candidates = [](std::string_view base) { return std::vector<std::string>{std::string(base)}; };
  EXPECT_EQ(daemon_request(nobody_home, "GET", "/api/status").error(), kConnectionFailed);
  EXPECT_FALSE(nobody_home.active_base());

  FakeDaemon daemon;
  DaemonState broken("http://127.0.0.1:notaport", "t0ken");
  broken.set_active_base(daemon.base());
  EXPECT_EQ(daemon_request(broken, "POST", "/api/cancel").error(), kRequestFailed);
  EXPECT_EQ(broken.active_base(), daemon.base());
  EXPECT_TRUE(daemon.log().empty());
}

// A 302 comes back as the answer itself, and the Location target gets no request.
TEST(DaemonRequest, NeverFollowsARedirect) {
  FakeDaemon elsewhere;
  FakeDaemon daemon;
  daemon.script("GET /api/guide", Scripted{.status = 302, .location = elsewhere.base() + "/api/guide"});
  DaemonState state(daemon.base(), "t0ken");
  state.set_active_base(daemon.base());
  auto answer = daemon_request(state, "GET", "/api/guide");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 302);
  EXPECT_TRUE(elsewhere.log().empty());
}

// The kernel table text is passed in as strings, so parsing is tested without live sockets. The
// header lines must be skipped, and a port with no matching row gives false.
TEST(ListenerOwner, ReadsTheKernelTables) {
  // 127.0.0.1:8080 by uid 1000, *:8081 by root, [::1]:8082 by 1000, 10.0.0.1:8083 by 0.
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1\n"
      "   1: 00000000:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 2 1\n"
      "   2: 0100000A:1F93 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 3 1\n"
      "   3: 0100007F:1F91 0100007F:9999 01 00000000:00000000 00:00000000 00000000  1000        0 4 1\n";
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:1F92 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1000        0 5 1\n";
  EXPECT_TRUE(loopback_listeners_owned_by(tcp, tcp6, 8080, 1000));
  EXPECT_FALSE(loopback_listeners_owned_by(tcp, tcp6, 8080, 0));
  EXPECT_TRUE(loopback_listeners_owned_by(tcp, tcp6, 8081, 0));
  EXPECT_FALSE(loopback_listeners_owned_by(tcp, tcp6, 8081, 1000));  // the connected row does not count
  EXPECT_TRUE(loopback_listeners_owned_by(tcp, tcp6, 8082, 1000));
  EXPECT_FALSE(loopback_listeners_owned_by(tcp, tcp6, 8083, 0));  // not reachable over loopback
  EXPECT_FALSE(loopback_listeners_owned_by(tcp, tcp6, 9000, 0));
}

// A listener of another user on a probed port gets no request and no token.
TEST(ListenerOwner, AnotherUsersListenerIsSkipped) {
  // setpriv can switch to uid 65534 only when the test runs as root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a listener as nobody";
  // The pipe carries the child's standard output, where it reports its port and any received
  // bytes.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    // Prints its port, then logs the first bytes any client sends it.
    ::execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
            "-c",
            "import socket,sys\n"
            "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen(8)\n"
            "print(s.getsockname()[1], flush=True)\n"
            "while True:\n"
            "  c,_=s.accept(); d=c.recv(4096)\n"
            "  sys.stdout.write('GOT '+repr(d)+'\\n'); sys.stdout.flush(); c.close()\n",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // fdopen lets the parent read the child's output line by line with fgets.
  FILE* from_child = ::fdopen(out[0], "r");
  char line[256] = {};
  // The first line is the ephemeral port the foreign listener bound.
  ASSERT_NE(std::fgets(line, sizeof line, from_child), nullptr);
  const std::string foreign = "http://127.0.0.1:" + std::to_string(std::stoi(line));

  DaemonState state(foreign, "secret-token");
  // The foreign listener is the only candidate, so the probe itself would be the first thing sent.
  state.candidates = [&](std::string_view) { return std::vector<std::string>{foreign}; };
  // The owner check refuses the port before connecting, so the probe fails as a connection
  // failure.
  EXPECT_EQ(daemon_request(state, "GET", "/api/status").error(), kConnectionFailed);
  // A remembered base of another user is refused too, and forgotten.
  state.set_active_base(foreign);
  EXPECT_EQ(daemon_request(state, "POST", "/api/cancel").error(), kConnectionFailed);
  EXPECT_FALSE(state.active_base());

  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  // After the child is killed, whatever it printed after its port is read until end of file.
  std::string rest;
  while (std::fgets(line, sizeof line, from_child) != nullptr) rest += line;
  std::fclose(from_child);
  // No "GOT" line means the foreign listener never received a byte, so neither the request nor the
  // token reached it.
  EXPECT_EQ(rest, "");
}

}  // namespace
}  // namespace ormavel::ui
