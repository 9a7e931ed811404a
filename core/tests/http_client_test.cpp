/*
 * Exercises the HTTP client end to end against local test servers. It covers header and body
 * handling, redirect and body-size policy, cancellation by flag, stop token and body sink, time
 * limits, sorting of transport failures into error kinds, loopback proxy bypass, certificate trust
 * and use from many threads. Most tests build a fresh Client with short_client, send a Request
 * built with get, check the returned expected value, then read what the server recorded. Platform
 * branches supply the proxy setting and the TLS peer: an in-process OpenSSL server on POSIX, a
 * host openssl process on Windows.
 */
#include "ormavel/core/http/client.h"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#endif

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <cstdio>
#include <fstream>
#include <thread>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http_test_server.h"
#include "ormavel/core/http/url.h"
#include "ormavel/core/log_seam.h"
#include "test_dir.h"
#ifdef _WIN32
#include "windows_testing.h"
#endif

namespace ormavel::core::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Five seconds by default, so a hung transfer fails the test instead of blocking it. Callers pass
// shorter limits to make timeouts fire quickly, or far longer ones to show that some other cause
// ended the request.
Client short_client(std::chrono::milliseconds timeout = 5s) {
  ClientOptions options;
  options.timeout = timeout;
  return Client(options);
}

// Only the URL is set; method, headers and body keep the Request defaults.
Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

TEST(HttpReasonPhrase, KnownAndUnknownCodes) {
  const std::pair<std::uint16_t, std::string_view> cases[] = {
      {200, "200 OK"},
      {404, "404 Not Found"},
      {429, "429 Too Many Requests"},
      {503, "503 Service Unavailable"},
      {599, "599 <unknown status code>"},
      {0, "0 <unknown status code>"},
  };
  // Unknown codes, including 0 and the in-range 599, still render as the number followed by a
  // placeholder text.
  for (const auto& [status, text] : cases) EXPECT_EQ(status_with_reason(status), text);
}

TEST(HttpHeaders, LookupIgnoresCaseAndSetKeepsPlace) {
  // Two entries differ only in case. Lookup returns the first one, and set overwrites it in place
  // and drops the later duplicate, which leaves two entries.
  Headers h{{"Authorization", "a"}, {"Accept", "b"}, {"authorization", "c"}};
  EXPECT_EQ(h.get("AUTHORIZATION"), "a");
  h.set("authORIZATION", "z");
  ASSERT_EQ(h.entries().size(), 2u);
  EXPECT_EQ(h.entries()[0], (std::pair<std::string, std::string>{"Authorization", "z"}));
  EXPECT_FALSE(h.get("Missing").has_value());
}

TEST(HttpClient, SendsExactlyTheGivenHeadersAndBodyAndReadsTheAnswer) {
  test_http::Server server([](const test_http::Request& r) {
    return test_http::Response{201, {{"X-Echo-Length", std::to_string(r.body.size())}}, "created"};
  });
  Request r;
  r.method = "PUT";
  r.url = server.url("/things/1");
  r.headers.add("X-Custom", "yes");
  r.body = std::string(3000, 'b');
  std::uint64_t uploaded = 0;
  // The callback can fire many times. Keeping the maximum records the final upload count, which
  // must equal the 3000-byte body.
  r.progress = [&](const Progress& p) { uploaded = std::max(uploaded, p.upload_now); };

  auto answer = short_client().send(r);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, "created");
  EXPECT_EQ(answer->headers.get("x-echo-length"), "3000");
  EXPECT_EQ(uploaded, 3000u);

  // The recorded requests show what went on the wire, so the absence checks below catch headers
  // the transport would add on its own.
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/things/1");
  EXPECT_EQ(seen[0].header("X-Custom"), "yes");
  // curl's own defaults are switched off: no Expect, no form Content-Type, no Accept.
  EXPECT_FALSE(seen[0].has_header("Expect"));
  EXPECT_FALSE(seen[0].has_header("Content-Type"));
  EXPECT_FALSE(seen[0].has_header("Accept"));
}

TEST(HttpClient, DoesNotFollowRedirects) {
  test_http::Server server([](const test_http::Request& r) {
    if (r.target == "/moved") return test_http::Response{302, {{"Location", "/target"}}, ""};
    return test_http::Response{200, {}, "followed"};
  });
  auto answer = short_client().send(get(server.url("/moved")));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 302);
  // The 302 comes back as an ordinary answer, and a zero count for /target shows that no second
  // request was made.
  EXPECT_EQ(server.count("/target"), 0u);
}

TEST(HttpClient, CapsErrorBodiesAndRefusesSuccessBodiesOverTheCallersCap) {
  test_http::Server server([](const test_http::Request& r) {
    return test_http::Response{r.target == "/error" ? 500 : 200, {}, std::string(200'000, 'e')};
  });
  // The 200000-byte error body is cut to kErrorBodyCap while the answer still succeeds, so an
  // error body never fails for its size.
  auto error_answer = short_client().send(get(server.url("/error")));
  ASSERT_TRUE(error_answer.has_value()) << error_answer.error().message();
  EXPECT_EQ(error_answer->status, 500);
  EXPECT_EQ(error_answer->body.size(), kErrorBodyCap);

  Request capped = get(server.url("/ok"));
  capped.max_body_bytes = 1000;
  // A success body larger than max_body_bytes fails with BodyTooLarge. That is not a connectivity
  // error, so a caller will not treat it as network trouble.
  auto too_large = short_client().send(capped);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().kind, ErrorKind::BodyTooLarge);
  EXPECT_FALSE(too_large.error().is_connectivity());

  // A cap equal to the body size is accepted, so the limit is inclusive.
  capped.max_body_bytes = 200'000;
  auto fits = short_client().send(capped);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->body.size(), 200'000u);
}

TEST(HttpClient, RefusesInjectedHeadersBeforeSending) {
  test_http::Server server([](const test_http::Request&) { return test_http::Response{}; });
  Request r = get(server.url("/"));
  // A CR LF inside a value would start a new header line. The request must be rejected as
  // InvalidRequest before anything is sent, which the empty request log confirms.
  r.headers.add("X-A", "v\r\nX-Injected: 1");
  auto answer = short_client().send(r);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, ErrorKind::InvalidRequest);
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, CancelFlagAbortsARunningTransfer) {
  std::atomic<bool> cancel{false};
  test_http::Server server([&](const test_http::Request&) {
    cancel = true;  // raised once the transfer is under way
    return test_http::Response{200, {}, "", 100'000};
  });
  Request r = get(server.url("/slow"));
  r.cancel = &cancel;
  // The 60 s limit is far beyond the test's run, so only the raised flag can end this transfer.
  auto answer = short_client(60s).send(r);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, ErrorKind::Cancelled);
  EXPECT_FALSE(answer.error().is_connectivity());

  // The flag is still set, and the server count stays at one, so a raised flag refuses the request
  // before any connection is made.
  auto refused = short_client().send(r);  // already raised: nothing is sent
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(server.count("/slow"), 1u);
}

// A long poll held open ends once its stop token is asked to stop, whatever the
// moment: before the request goes out, while the server sits on it, while the
// body trickles in, once the body has stalled midway. A lost wake-up hangs here until the test's own limit; the
// client's limit is far beyond that, so only the stop can end a round.
TEST(HttpClient, StopTokenEndsAHeldLongPollAtAnyMoment) {
  std::mutex mutex;
  std::condition_variable changed;
  // arrived counts /poll requests the handler has taken in, and released lets every held handler
  // finish; both are guarded by mutex.
  int arrived = 0;
  bool released = false;
  test_http::Server server([&](const test_http::Request& r) {
    // The stopper for /stall waits for four body bytes, the length of "part", before it stops.
    if (r.target == "/trickle") return test_http::Response{200, {}, "", 1'000'000};
    if (r.target == "/stall") {
      test_http::Response stalled{200, {}, "part"};
      stalled.stall_length = 1'000;
      return stalled;
    }
    // A held /poll blocks here until released, so the stop lands while the server still sits on
    // the request. Notifying after the increment wakes a WhileHeld stopper.
    std::unique_lock lock(mutex);
    ++arrived;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    return test_http::Response{200, {}, "late"};
  });
  // Held answers go on before the server joins its threads, whatever ends the test.
  struct Release {
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& released;
    ~Release() {
      // Setting released under the lock means a handler between its predicate check and its wait
      // cannot miss the wake-up.
      std::lock_guard lock(mutex);
      released = true;
      changed.notify_all();
    }
  } release{mutex, changed, released};

  enum class Moment { AfterYields, WhileHeld, MidBody, Stalled };
  // Rounds cycle through the four moments in order, and AfterYields and WhileHeld both use /poll,
  // so index and Moment line up. For example, round 6 gives 6 % 4 = 2, which is MidBody on
  // /trickle.
  constexpr std::array kPaths{"/poll", "/poll", "/trickle", "/stall"};
  // One client serves all 24 rounds, so nothing left over from a stopped transfer may affect the
  // next round.
  const Client client = short_client(10min);
  for (int round = 0; round < 24; ++round) {
    const auto moment = static_cast<Moment>(round % kPaths.size());
    std::stop_source source;
    Request request = get(server.url(kPaths[round % kPaths.size()]));
    // Each round needs a fresh source, because a stop request is permanent.
    request.stop_token = source.get_token();
    std::atomic<std::uint64_t> body_bytes{0};
    // Progress is reported on the sending thread while the stopper polls, hence the atomic.
    request.progress = [&](const Progress& p) { body_bytes = p.download_now; };
    int arrived_before = 0;
    {
      std::lock_guard lock(mutex);
      // The count is read under the mutex so that WhileHeld waits for this round's arrival, not
      // for a request that arrived in an earlier round.
      arrived_before = arrived;
    }
    std::atomic<bool> returned{false};  // a round that fails early does not strand its stopper
    std::thread stopper([&] {
      switch (moment) {
        case Moment::AfterYields:
          // The yield count grows with the round. Round 0 stops at once, before the request goes
          // out, and round 20 yields 6000 times, so the stop lands at varied points.
          for (int i = 0; i < round * 300; ++i) std::this_thread::yield();
          break;
        case Moment::WhileHeld: {
          std::unique_lock lock(mutex);
          // Waiting on returned as well lets the stopper leave if send ends without the request
          // ever reaching the handler.
          changed.wait(lock, [&] { return arrived > arrived_before || returned; });
          break;
        }
        // Waits for round % 5 + 1 body bytes: round 2 waits for 3 bytes, round 6 for 2.
        case Moment::MidBody:
          while (body_bytes < static_cast<std::uint64_t>(round % 5 + 1) && !returned) std::this_thread::yield();
          break;
        // After the four bytes of "part" arrive, it yields up to round * 100 more times, so the
        // stop comes at varied times after the body stalls.
        case Moment::Stalled:
          while (body_bytes < 4 && !returned) std::this_thread::yield();
          for (int i = 0; i < round * 100 && !returned; ++i) std::this_thread::yield();
          break;
      }
      // Stop is requested even when the stopper gave up because send had already returned.
      source.request_stop();
    });
    auto answer = client.send(request);
    {
      // Setting returned under the mutex and notifying wakes a WhileHeld stopper that is still
      // waiting, so the join below cannot hang.
      std::lock_guard lock(mutex);
      returned = true;
      changed.notify_all();
    }
    // Joining before the ASSERTs matters: an early return would destroy a joinable std::thread,
    // which terminates the process.
    stopper.join();
    ASSERT_FALSE(answer.has_value()) << "round " << round;
    EXPECT_EQ(answer.error().kind, ErrorKind::Cancelled) << "round " << round << ": " << answer.error().message();
  }
}

TEST(HttpClient, AStalledBodyEndsAtTheTimeLimit) {
  test_http::Server server([](const test_http::Request&) {
    test_http::Response stalled{200, {}, "part"};
    stalled.stall_length = 1'000;
    return stalled;
  });
  // The 300 ms limit fires after the headers and "part" have arrived, so the Timeout error still
  // carries the 200 status already received.
  auto answer = short_client(300ms).send(get(server.url("/")));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, ErrorKind::Timeout) << answer.error().message();
  EXPECT_EQ(answer.error().status, 200);
}

TEST(HttpClient, ClassifiesTransportFailures) {
  // A server whose requests end in Timeout, as the case table below expects.
  test_http::StalledServer stalled;
  // Reads the request, then hangs up without a word.
  test_http::Server silent([](const test_http::Request&) {
    return test_http::Response{};
  });
  struct Case {
    std::string name;
    std::string url;
    ErrorKind kind;
    bool connectivity;
  };
  // Connect and Timeout count as connectivity failures, while unsupported schemes are
  // InvalidRequest and do not. This lets a caller tell a bad URL from an unreachable host.
  const Case cases[] = {
      {"closed port", "http://127.0.0.1:" + std::to_string(test_http::closed_port()) + "/",
       ErrorKind::Connect, true},
      {"port zero", "http://127.0.0.1:0/", ErrorKind::Connect, true},
      {"stalled server", "http://127.0.0.1:" + std::to_string(stalled.port()) + "/",
       ErrorKind::Timeout, true},
      {"file url", "file:///etc/hostname", ErrorKind::InvalidRequest, false},
      {"ftp url", "ftp://127.0.0.1/", ErrorKind::InvalidRequest, false},
  };
  for (const auto& c : cases) {
    // The 300 ms limit keeps the stalled-server case short.
    auto answer = short_client(300ms).send(get(c.url));
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_EQ(answer.error().kind, c.kind) << c.name << ": " << answer.error().message();
    EXPECT_EQ(answer.error().is_connectivity(), c.connectivity) << c.name;
    EXPECT_FALSE(answer.error().message().empty()) << c.name;
  }
}

TEST(HttpClient, PerRequestTimeoutReplacesTheClients) {
  test_http::StalledServer stalled;
  Request r = get("http://127.0.0.1:" + std::to_string(stalled.port()) + "/");
  // Only the 200 ms request limit can end this request before the ten-minute client limit, so
  // Timeout shows that the request's own value won.
  r.timeout = 200ms;
  auto answer = short_client(std::chrono::minutes(10)).send(r);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, ErrorKind::Timeout);
}

#ifndef _WIN32
// The proxy comes from the environment here; WinHTTP reads the per-user settings instead.
TEST(HttpClient, LoopbackRequestsBypassTheProxy) {
  test_http::Server server([](const test_http::Request&) { return test_http::Response{200, {}, "direct"}; });
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(test_http::closed_port());
  ::setenv("http_proxy", dead_proxy.c_str(), 1);
  auto via_ip = short_client().send(get(server.url("/")));
  auto via_name = short_client().send(get("http://localhost:" + std::to_string(server.port()) + "/"));
  ::unsetenv("http_proxy");
  ASSERT_TRUE(via_ip.has_value()) << via_ip.error().message();
  EXPECT_EQ(via_ip->body, "direct");
  ASSERT_TRUE(via_name.has_value()) << via_name.error().message();
}

#else
// The user's proxy as the system's settings dialog stores it (flags 2: use the proxy).
class UserProxySetting {
 public:
  // Builds the value as 32-bit integers in host byte order, with the proxy text after its length,
  // followed by 32 zero bytes. The key is created if absent and then written.
  explicit UserProxySetting(const std::string& proxy) {
    std::string blob;
    auto put32 = [&](std::uint32_t v) { blob.append(reinterpret_cast<const char*>(&v), 4); };
    put32(0x46);
    put32(1);
    put32(2);
    put32(static_cast<std::uint32_t>(proxy.size()));
    blob += proxy;
    put32(0);  // no bypass list: loopback must go direct all the same
    put32(0);  // no automatic configuration script
    blob.append(32, '\0');
    ::RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key_, nullptr);
    ::RegSetValueExW(key_, kValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(blob.data()),
                     static_cast<DWORD>(blob.size()));
  }
  // Removes only the value written above; the key itself stays.
  ~UserProxySetting() {
    ::RegDeleteValueW(key_, kValue);
    ::RegCloseKey(key_);
  }

 private:
  static constexpr const wchar_t* kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  static constexpr const wchar_t* kValue = L"DefaultConnectionSettings";
  HKEY key_ = nullptr;
};

TEST(HttpClient, LoopbackRequestsBypassTheUsersProxy) {
  test_http::Server proxy([](const test_http::Request&) { return test_http::Response{200, {}, "proxied"}; });
  test_http::Server server([](const test_http::Request&) { return test_http::Response{200, {}, "direct"}; });
  // The setting lives to the end of the test, so all three sends below see it.
  UserProxySetting setting("127.0.0.1:" + std::to_string(proxy.port()));
  // A non-loopback address must go through the proxy, and the proxy answers by itself, so this
  // succeeds without the address ever being reached.
  auto outside = short_client().send(get("http://198.51.100.7/far"));
  auto via_ip = short_client().send(get(server.url("/near")));
  auto via_name = short_client().send(get("http://localhost:" + std::to_string(server.port()) + "/near"));
  ASSERT_TRUE(outside.has_value()) << outside.error().message();
  EXPECT_EQ(outside->body, "proxied");
  for (const auto* direct : {&via_ip, &via_name}) {
    ASSERT_TRUE(direct->has_value()) << direct->error().message();
    EXPECT_EQ((*direct)->body, "direct");
  }
  const auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  // A proxied request carries the absolute URL as its target, written with or without the default
  // port.
  EXPECT_THAT(seen[0].target, ::testing::AnyOf("http://198.51.100.7/far", "http://198.51.100.7:80/far"));
}

#endif

TEST(HttpClient, BodySinkTakesTheSuccessBodyAndMayStopIt) {
  const std::string body(300'000, 'b');
  test_http::Server server([&](const test_http::Request& r) {
    return r.target == "/missing" ? test_http::Response{404, {}, "not here"} : test_http::Response{200, {}, body};
  });
  std::string received;
  Request request = get(server.url("/"));
  request.body_sink = [&](std::string_view piece) {
    received.append(piece);
    return true;
  };
  auto answer = short_client().send(request);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(received, body);
  EXPECT_TRUE(answer->body.empty());

  // An error body is kept as usual and never reaches the sink.
  received.clear();
  request.url = server.url("/missing");
  answer = short_client().send(request);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "not here");
  EXPECT_TRUE(received.empty());

  request.url = server.url("/");
  request.body_sink = [](std::string_view) { return false; };
  answer = short_client().send(request);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(answer.error().status, 200);
}

TEST(HttpClient, AnswerThatBreaksOffIsNotAConnectivityFailure) {
  test_http::Server server([](const test_http::Request&) {
    return test_http::Response{200, {}, "short", 0, true};
  });
  auto answer = short_client().send(get(server.url("/")));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, ErrorKind::BrokenAnswer) << answer.error().message();
  EXPECT_EQ(answer.error().status, 200);
  EXPECT_FALSE(answer.error().is_connectivity());
}

#ifndef _WIN32
// In process with OpenSSL, which the Windows build does not have.
// A self-signed certificate for 127.0.0.1, made for the test.
struct TestCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;

  TestCert() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      // X509_add_ext stores a copy, so the built extension is freed on each pass.
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
  }
  ~TestCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  // Only the certificate is written; it is all the client needs as its CA file.
  void write_pem(const std::filesystem::path& path) const {
    FILE* f = std::fopen(path.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
  }
};

// Serves TLS connections with the test certificate until destroyed.
class TlsServer {
 public:
  // Loads the test key pair into a server context, then runs the accept loop on its own thread
  // until destruction.
  explicit TlsServer(const TestCert& cert) : fd_(test_http::listen_socket(8)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert.cert);
    SSL_CTX_use_PrivateKey(ctx_, cert.key);
    thread_ = std::thread([this] { loop(); });
  }
  ~TlsServer() {
    // stopping_ is set before the shutdown, so the accept that fails on the shut socket leads to
    // the loop's exit check.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(test_http::port_of(fd_)) + "/"; }

 private:
  void loop() {
    while (!stopping_) {
      int conn = ::accept(fd_, nullptr, nullptr);
      // A failed accept, as after shutdown, goes straight back to the stopping_ check.
      if (conn < 0) continue;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, conn);
      // A failed handshake, as when the client rejects the certificate, skips to freeing the
      // connection.
      if (SSL_accept(ssl) == 1) {
        std::string data;
        char buf[1024];
        int n;
        // Reads only up to the end of the request head; a GET has no body to drain.
        while (data.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl, buf, sizeof buf)) > 0)
          data.append(buf, n);
        // A fixed 6-byte body with Connection: close, so the client reads to the close and does
        // not wait for more.
        const std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecure";
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(conn);
    }
  }

  int fd_;
  SSL_CTX* ctx_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

#else
// The Windows build has no TLS server of its own: under Wine the host's openssl
// makes the test certificate and serves it. Wine's certificate name check does
// not match IP addresses, so the peer is reached by the name localhost.
using UnixFileName = char*(__cdecl*)(const wchar_t*);

// Converts a Windows path with the given function and frees the returned buffer on the process
// heap. A null result gives an empty string.
std::string unix_path(UnixFileName to_unix, const std::filesystem::path& path) {
  char* name = to_unix(path.wstring().c_str());
  std::string out = name != nullptr ? name : "";
  if (name != nullptr) ::HeapFree(::GetProcessHeap(), 0, name);
  return out;
}

// Waits up to `limit` for one connection to `listener` and returns what it sent.
std::string one_message(int listener, std::chrono::seconds limit) {
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(static_cast<SOCKET>(listener), &ready);
  timeval wait{static_cast<long>(limit.count()), 0};
  // Winsock ignores select's first argument. Anything other than exactly one ready socket within
  // the limit returns an explanation instead of a message.
  if (::select(0, &ready, nullptr, nullptr, &wait) != 1) return "no word within the time limit";
  const int conn = test_http::accept_socket(listener);
  // The same limit bounds each recv, so a peer that connects but never closes still ends the read.
  const DWORD read_limit = static_cast<DWORD>(std::chrono::milliseconds(limit).count());
  ::setsockopt(static_cast<SOCKET>(conn), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&read_limit),
               sizeof read_limit);
  std::string text;
  char buffer[512];
  // Reads until the peer closes, the receive times out or an error occurs.
  for (int n; (n = ::recv(static_cast<SOCKET>(conn), buffer, sizeof buffer, 0)) > 0;) text.append(buffer, n);
  test_http::close_socket(conn);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

class TlsPeer {
 public:
  // Only under Wine does a host program run beside the test.
  static UnixFileName host_paths() {
    // Null when kernel32 has no such export, which the test uses to skip.
    return reinterpret_cast<UnixFileName>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
  }
  // Empty when the peer is up; else why not.
  std::string start() {
    const auto to_unix = host_paths();
    // s_server -HTTP sends the file as the whole answer.
    std::ofstream(dir_ / "page", std::ios::binary)
        << "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecure";
    // The peer listens on a port that is closed at this moment.
    port_ = test_http::closed_port();
    // Wine hands a host program neither our pipes nor a handle to wait on: it
    // reports over a socket once it listens, or why it failed.
    const int listener = test_http::listen_socket(1);
    // The script reports on the listener's port: either "ready" when s_server prints ACCEPT, or
    // the last line of the openssl error.
    std::ofstream(dir_ / "peer.sh", std::ios::binary) << fmt::format(
        R"sh(cd "$(dirname "$0")" || exit 1
report() {{ echo "$1" > /dev/tcp/127.0.0.1/{0}; }}
# A certificate for the name and the address, its own CA. RSA: Wine refuses an
# ECDSA signature whose r or s is shorter than 32 bytes (about one in 60).
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -addext basicConstraints=critical,CA:TRUE \
  -keyout key.pem -out ca.pem 2> req.log || {{ report "openssl req failed: $(tail -n 1 req.log)"; exit 1; }}
# Two connections (the refused one and the trusted one), then it ends by
# itself; the time limit ends it should the test stop early.
timeout 60 openssl s_server -HTTP -naccept 2 -accept 127.0.0.1:{1} -cert ca.pem -key key.pem 2>&1 |
  while read -r line; do case "$line" in ACCEPT) report ready ;; esac; done
)sh",
        test_http::port_of(listener), port_);
    // The host's bash is started through its Z: drive path, with the script path converted to host
    // form.
    std::wstring command = L"Z:\\usr\\bin\\bash " + utf16(unix_path(to_unix, dir_ / "peer.sh"));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // Both handles are closed at once and the process is never waited on. It ends through its
    // accept count or its own time limit.
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process)) {
      test_http::close_socket(listener);
      return "the host's bash did not start";
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    // Waits up to 30 s for the script's single report.
    const std::string word = one_message(listener, std::chrono::seconds(30));
    test_http::close_socket(listener);
    // An empty string means ready; any other word is prefixed with where it came from.
    return word == "ready" ? std::string() : "the host's openssl: " + word;
  }
  std::string url() const { return "https://localhost:" + std::to_string(port_) + "/page"; }
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }

 private:
  // Widens each byte to one wide character, which keeps only ASCII text intact.
  static std::wstring utf16(const std::string& text) { return std::wstring(text.begin(), text.end()); }

  TestDir dir_;
  std::uint16_t port_ = 0;
};

#endif

TEST(HttpClient, RefusesSelfSignedCertificateEvenWhenVerifyTlsIsOff) {
  std::vector<std::string> warnings;
  // The lambda writes into warnings, which lives for the rest of the test.
  auto previous = set_log_sink([&](LogLevel level, std::string_view target, std::string_view text) {
    if (level == LogLevel::Warn) warnings.push_back(fmt::format("{}: {}", target, text));
  });
  // Of the two calls, exactly one warning is expected: the one about verify_tls=false.
  log_ignored_verify_tls(false);
  log_ignored_verify_tls(true);
  // The previous sink is restored before the assertions, so a failure does not leave the capture
  // installed.
  set_log_sink(previous);
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "ormavel_daemon::state: verify_tls=false was ignored because "
                          "certificate bypass is disabled in release builds"});

#ifdef _WIN32
  // Without the host-path export there is no host openssl to act as the peer.
  if (TlsPeer::host_paths() == nullptr) GTEST_SKIP() << "not under Wine: the test's TLS peer is the host's openssl";
  TlsPeer server;
  ASSERT_EQ(server.start(), "");
  const std::filesystem::path ca_file = server.ca_file();
#else
  TestCert cert;
  TlsServer server(cert);
  TestDir dir;
  const std::filesystem::path ca_file = dir / "ca.pem";
  cert.write_pem(ca_file);
#endif
  // A client without the CA file refuses the self-signed certificate with a Tls error, which
  // counts as connectivity.
  auto refused = short_client().send(get(server.url()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::Tls) << refused.error().message();
  EXPECT_TRUE(refused.error().is_connectivity());

  // The same server is reachable once its certificate is trusted.
  ClientOptions trusting;
  // Points the client at the certificate written above, so the same server now passes
  // verification.
  trusting.ca_file_for_tests = ca_file.string();
  auto answer = Client(trusting).send(get(server.url()));
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->body, "secure");
}


// Eight threads each send five requests through one const Client. Every body must echo its own
// path, so 40 matches show no answer reached the wrong caller.
TEST(HttpClient, OneClientServesManyThreads) {
  test_http::Server server([](const test_http::Request& r) { return test_http::Response{200, {}, r.target}; });
  const Client client = short_client();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        const std::string path = "/t" + std::to_string(i) + "-" + std::to_string(j);
        auto answer = client.send(get(server.url(path)));
        if (answer && answer->body == path) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 40);
}

}  // namespace
}  // namespace ormavel::core::http
