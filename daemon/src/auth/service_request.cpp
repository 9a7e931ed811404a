/*
 * Builds addresses on the configured service and sends the sign-in and sync requests through the
 * state's shared HTTP client. service_url joins api_url and the path and checks the result against
 * the transport rule. send_to_service then adds the language header and, when there is a body, the
 * JSON content type. utf8_lossy turns response bytes into text for logs and parsing.
 */
#include "auth/service_request.h"

#include "ormavel/core/http/url.h"
#include "ormavel/core/json/reader.h"

namespace ormavel::daemon::auth {

namespace http = core::http;

std::expected<std::string, http::Error> service_url(const core::config::Config& config, std::string_view path) {
  std::string_view base = config.server.api_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url = std::string(base) + std::string(path);
  auto parsed = http::parse_absolute_url(url);
  // An address that does not parse becomes InvalidRequest, carrying the parser's reason.
  if (!parsed) return std::unexpected(http::Error{http::ErrorKind::InvalidRequest, parsed.error()});
  switch (http::check_transport(*parsed)) {
    case http::TransportCheck::Allowed:
      return url;
    case http::TransportCheck::PlaintextOutsideLoopback:
      return std::unexpected(http::Error{http::ErrorKind::InvalidRequest,
                                         "Refusing plaintext API URL outside loopback: " + parsed->host});
    case http::TransportCheck::UnsupportedScheme:
      // Leaves the switch for the scheme error below, as any value outside the three cases also
      // does.
      break;
  }
  return std::unexpected(
      http::Error{http::ErrorKind::InvalidRequest, "Unsupported scheme '" + parsed->scheme + "': expected https"});
}

std::expected<http::Response, http::Error> send_to_service(const state::AppState& state, std::string method,
                                                           std::string_view path, http::Headers headers,
                                                           std::optional<std::string> json_body) {
  auto url = service_url(state.config(), path);
  if (!url) return std::unexpected(url.error());
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(*url);
  request.headers = std::move(headers);
  // Set after the caller's headers have been copied in.
  request.headers.set("Accept-Language", state.preferred_language());
  if (json_body) {
    // Only a request with a body gets a Content-Type.
    request.headers.set("Content-Type", "application/json");
    request.body = std::move(*json_body);
  }
  return state.fields().client.send(request);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t invalid = 0;
    const std::size_t valid = core::json::utf8_sequence(bytes, invalid);
    if (valid > 0) {
      out.append(bytes.substr(0, valid));
      bytes.remove_prefix(valid);
    } else {
      out += "\xEF\xBF\xBD";
      // Each bad sequence becomes one U+FFFD. When no length is reported for it, one byte is
      // skipped, so the loop always moves forward.
      bytes.remove_prefix(invalid == 0 ? 1 : invalid);
    }
  }
  return out;
}

}  // namespace ormavel::daemon::auth
