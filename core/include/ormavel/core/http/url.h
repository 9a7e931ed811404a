// Parsing of absolute URLs, the rule that only https (or http to a loopback
// host) may carry our traffic, and the check applied to request targets that
// the cloud service hands out (storage addresses with their method and headers).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ormavel/core/http/client.h"

namespace ormavel::core::http {

struct Url {
  std::string scheme;  // lower case
  std::string host;    // lower case; IPv6 in brackets; empty when the URL has none
  std::string port;    // empty when absent or the scheme's default
  std::string path;    // as parsed, "/" for the root
};

// Parses an absolute URL; the error is the parser's own text.
[[nodiscard]] std::expected<Url, std::string> parse_absolute_url(std::string_view text);

// "localhost", an IPv4 address whose first octet is 127, or [::1].
bool is_loopback_host(std::string_view host);

enum class TransportCheck { Allowed, PlaintextOutsideLoopback, UnsupportedScheme };
// https anywhere, http only to a loopback host, nothing else.
TransportCheck check_transport(const Url& url);

// Builds a request from a target the service handed out. Refuses (as
// ErrorKind::InvalidRequest) a URL that is not https or loopback http, a method
// that is not a token, a header name that is not a token or a value with CR, LF
// or NUL; drops Host, Content-Length, Transfer-Encoding and Connection, which
// only the transport may set.
[[nodiscard]] std::expected<Request, Error> service_target_request(
    std::string_view method, std::string_view url, const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace ormavel::core::http
