/*
 * Decides whether a storage URL may be used and builds the outgoing request from it.
 * service_target_request checks the method and parses the URL with the platform's
 * parse_absolute_url. It then asks check_transport, which allows https anywhere and http only when
 * is_loopback_host accepts the host. Only after that are the caller's headers checked and copied.
 */
#include "ormavel/core/http/url.h"

#include <algorithm>

#include <fmt/core.h>

#include "ormavel/platform/ip_address.h"

namespace ormavel::core::http {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

}  // namespace

// Only the exact lowercase name "localhost" matches by name. An unbracketed IPv4 literal returns
// its own loopback flag. A bracketed host is unwrapped and must parse as IPv6 to count.
bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  if (host == "[::1]") return true;
  if (auto v4 = platform::parse_ip_literal(host); v4 && v4->family == platform::IpAddress::Family::V4) {
    return v4->loopback;
  }
  // The size test keeps "[]" from reaching the parser with empty text.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto v6 = platform::parse_ip_literal(host.substr(1, host.size() - 2));
    return v6 && v6->family == platform::IpAddress::Family::V6 && v6->loopback;
  }
  return false;
}

TransportCheck check_transport(const Url& url) {
  if (url.scheme == "https") return TransportCheck::Allowed;
  if (url.scheme == "http") {
    return is_loopback_host(url.host) ? TransportCheck::Allowed
                                      : TransportCheck::PlaintextOutsideLoopback;
  }
  return TransportCheck::UnsupportedScheme;
}

std::expected<Request, Error> service_target_request(
    std::string_view method, std::string_view url,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  // Refusals made here are InvalidRequest, while method and header errors pass through with their
  // own kind.
  auto refuse = [](std::string text) {
    return std::unexpected(Error{ErrorKind::InvalidRequest, std::move(text)});
  };
  if (auto ok = check_method(method); !ok) return std::unexpected(ok.error());
  auto parsed = parse_absolute_url(url);
  if (!parsed) return refuse(fmt::format("invalid storage URL: {}", parsed.error()));
  switch (check_transport(*parsed)) {
    case TransportCheck::Allowed: break;
    case TransportCheck::PlaintextOutsideLoopback:
      return refuse(fmt::format("Refusing plaintext storage URL outside loopback: {}", parsed->host));
    case TransportCheck::UnsupportedScheme:
      return refuse(fmt::format("Unsupported scheme '{}': expected https", parsed->scheme));
  }
  Request request;
  request.method = std::string(method);
  // The URL is stored exactly as passed; the parsed form is only used to judge it.
  request.url = std::string(url);
  for (const auto& [name, value] : headers) {
    if (auto ok = check_header(name, value); !ok) return std::unexpected(ok.error());
    const std::string n = lower(name);
    // These framing headers are dropped silently rather than refused. The test uses the lowercased
    // name, but kept headers are added with the name as the caller gave it.
    if (n == "host" || n == "content-length" || n == "transfer-encoding" || n == "connection") {
      continue;
    }
    request.headers.add(name, value);
  }
  return request;
}

}  // namespace ormavel::core::http
