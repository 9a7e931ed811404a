#include "ormavel/core/http/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ormavel::core::http {
namespace {

using ::testing::HasSubstr;

TEST(HttpUrl, ParsesTheSameOnEverySystem) {
  struct Case {
    std::string_view text, scheme, host, port, path;
  };
  const Case cases[] = {
      {"https://Store.Example.NET/Chunk/1?sig=x#frag", "https", "store.example.net", "", "/Chunk/1"},
      {"HTTP://LOCALHOST:8080", "http", "localhost", "8080", "/"},
      {"https://h.example:443/", "https", "h.example", "", "/"},
      {"http://h.example:80?q", "http", "h.example", "", "/"},
      {"http://h.example:443/", "http", "h.example", "443", "/"},
      {"https://h.example:08080/", "https", "h.example", "8080", "/"},
      {"https://h.example:/x", "https", "h.example", "", "/x"},
      {"http://[::FFFF:127.0.0.1]:9/a", "http", "[::ffff:127.0.0.1]", "9", "/a"},
      {"http://[::1]/", "http", "[::1]", "", "/"},
      {"https://user:secret@h.example/a", "https", "h.example", "", "/a"},
      {"https://h.example/a%20b/%7e/%zz", "https", "h.example", "", "/a%20b/%7e/%zz"},
      {"https://h.example/a/./b/../c", "https", "h.example", "", "/a/c"},
      {"https://h.example/..", "https", "h.example", "", "/"},
      {"https://h.example/a%2e%2e/b", "https", "h.example", "", "/a%2e%2e/b"},
      {"https://h.example//a", "https", "h.example", "", "//a"},
      {"https://h.example?x/../y", "https", "h.example", "", "/"},
      // Numeric hosts in the forms inet_aton reads end up dotted, so the loopback check sees them.
      {"http://127.1/", "http", "127.0.0.1", "", "/"},
      {"http://0x7f.0.0.1/", "http", "127.0.0.1", "", "/"},
      {"http://2130706433/", "http", "127.0.0.1", "", "/"},
      {"http://017700000001/", "http", "127.0.0.1", "", "/"},
      {"http://1.256/", "http", "1.0.1.0", "", "/"},
      {"http://256.1/", "http", "256.1", "", "/"},
      {"http://1.2.3.4.5/", "http", "1.2.3.4.5", "", "/"},
      {"file:///etc/passwd", "file", "", "", "/etc/passwd"},
      {"ftp://store.example/c", "ftp", "store.example", "", "/c"},
  };
  for (const auto& c : cases) {
    auto url = parse_absolute_url(c.text);
    ASSERT_TRUE(url.has_value()) << c.text << ": " << url.error();
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
  }

  const std::string_view refused[] = {
      "not a url", "//h.example/path", " https://h.example/", "https://h.example/a b", "https://h.example/\r\n",
      "https://", "https://h.example:99999/", "https://h.example:12a/", "https://h.example:443:1/", "https://[::1/",
      "https://[g::1]/", "https://[::1]x/", "http://::1/", "https://a@b@h.example/", "mailto:x@y.example",
      "https:\\\\h.example\\p",
  };
  for (auto text : refused) {
    auto url = parse_absolute_url(text);
    ASSERT_FALSE(url.has_value()) << text << " read as host " << url->host << " path " << url->path;
    EXPECT_FALSE(url.error().empty()) << text;
  }
}

// The hosts that never go through the user's proxy, and that may be reached over plain http.
TEST(HttpUrl, LoopbackHostsAreTheLocalNameAndAddressesOnly) {
  const std::pair<std::string_view, bool> cases[] = {
      {"http://localhost:8080/", true},    {"http://127.0.0.1/", true},        {"http://127.200.3.4/", true},
      {"http://127.1/", true},             {"http://[::1]:9/", true},          {"http://[0:0:0:0:0:0:0:1]/", true},
      {"http://localhost.example/", false}, {"http://127.example.com/", false}, {"http://128.0.0.1/", false},
      {"http://[::2]/", false},            {"http://10.0.0.1/", false},        {"http://127.0.0.1.example/", false},
  };
  for (const auto& [text, loopback] : cases) {
    auto url = parse_absolute_url(text);
    ASSERT_TRUE(url.has_value()) << text;
    EXPECT_EQ(is_loopback_host(url->host), loopback) << text;
  }
}

TEST(HttpServiceTarget, AcceptsHttpsAndLoopbackAndDropsTransportHeaders) {
  auto r = service_target_request(
      "PUT", "https://store.example.net/chunk/1?sig=x",
      {{"x-amz-meta", "v"}, {"Host", "evil"}, {"content-length", "1"},
       {"Transfer-Encoding", "chunked"}, {"Connection", "close"}, {"Content-Type", "a/b"}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->method, "PUT");
  EXPECT_EQ(r->headers.entries(), (std::vector<std::pair<std::string, std::string>>{
                                      {"x-amz-meta", "v"}, {"Content-Type", "a/b"}}));
  EXPECT_TRUE(service_target_request("GET", "http://127.0.0.1:9000/c", {}).has_value());
  EXPECT_TRUE(service_target_request("GET", "http://[::1]/c", {}).has_value());
}

TEST(HttpServiceTarget, RefusesUnsafeTargets) {
  struct Case {
    std::string method, url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string_view text;
  };
  const Case cases[] = {
      {"GET", "http://198.51.100.7/c", {}, "plaintext storage URL outside loopback: 198.51.100.7"},
      {"GET", "http://127.example.com/c", {}, "outside loopback: 127.example.com"},
      {"GET", "http://127.0.0.1@198.51.100.7/c", {}, "outside loopback: 198.51.100.7"},
      {"GET", "file:///etc/passwd", {}, "Unsupported scheme 'file'"},
      {"GET", "ftp://store.example.net/c", {}, "Unsupported scheme 'ftp'"},
      {"GET", "not a url", {}, "invalid storage URL"},
      {"GET /x HTTP/1.1\r\n", "https://s.example.net/c", {}, "invalid HTTP method"},
      {"", "https://s.example.net/c", {}, "invalid HTTP method"},
      {"PUT", "https://s.example.net/c", {{"Bad Name", "v"}}, "invalid HTTP header name"},
      {"PUT", "https://s.example.net/c", {{"X-A", "v\r\nX-Injected: 1"}}, "header value"},
      {"PUT", "https://s.example.net/c", {{"X-A", std::string("v\0w", 3)}}, "header value"},
  };
  for (const auto& c : cases) {
    auto r = service_target_request(c.method, c.url, c.headers);
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidRequest);
    EXPECT_THAT(r.error().message(), HasSubstr(c.text)) << c.url;
  }
}

}  // namespace
}  // namespace ormavel::core::http
