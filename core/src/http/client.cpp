/*
 * Holds the HTTP parts the system transports share: an ordered header list matched without regard
 * to ASCII case, reason phrases for status codes, and checks on a request before it is sent. A
 * method or header name must be a non-empty run of HTTP token characters, and a header value must
 * not contain CR, LF or NUL, so no value can split into extra header lines. Errors from these
 * checks are of kind InvalidRequest.
 */
#include "ormavel/core/http/client.h"

#include <algorithm>
#include <utility>

#include <fmt/core.h>

#include "ormavel/core/log_seam.h"

// Headers, status texts and request checks; the transport is each system's backend.
namespace ormavel::core::http {
namespace {

// Folds only ASCII letters, so the result does not depend on locale and other bytes must match
// exactly; the length test comes first.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

Headers::Headers(std::initializer_list<std::pair<std::string, std::string>> entries)
    : entries_(entries) {}

// Returns the first matching entry; the view points into the stored value and holds only while the
// list is unchanged.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

void Headers::set(std::string name, std::string value) {
  // Keeps the first entry's place, so a header list keeps its order when a value changes.
  auto first = std::find_if(entries_.begin(), entries_.end(),
                            [&](const auto& e) { return iequals(e.first, name); });
  if (first == entries_.end()) {
    add(std::move(name), std::move(value));
    return;
  }
  first->second = std::move(value);
  // Example: with [A: 1, b: 2, a: 3], set("a", "9") gives [A: 9, b: 2]; the kept entry keeps its
  // original name spelling.
  const auto keep = first - entries_.begin();
  std::size_t index = 0;
  std::erase_if(entries_, [&](const auto& e) {
    // erase_if hands over elements, not positions, so index counts them to spare the kept entry
    // and drop only the later matches.
    return std::cmp_not_equal(index++, keep) && iequals(e.first, name);
  });
}

// Appends without looking, so a name may repeat, unlike with set.
void Headers::add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

// Drops every entry whose name matches in any case.
void Headers::remove(std::string_view name) {
  std::erase_if(entries_, [&](const auto& e) { return iequals(e.first, name); });
}

bool Error::is_connectivity() const {
  // True only for Resolve, Connect, Tls and Timeout; BrokenAnswer and the rest do not count.
  return kind == ErrorKind::Resolve || kind == ErrorKind::Connect || kind == ErrorKind::Tls ||
         kind == ErrorKind::Timeout;
}
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // Unknown codes get a placeholder, so status_with_reason always has both parts, as in "299
    // <unknown status code>".
    default: return "<unknown status code>";
  }
}

// Example: 404 gives "404 Not Found".
std::string status_with_reason(std::uint16_t status) {
  return fmt::format("{} {}", status, reason_phrase(status));
}

bool is_http_token(std::string_view text) {
  // An empty string is not a token, so an empty method or header name is refused.
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool is_safe_header_value(std::string_view value) {
  // The explicit length 3 puts NUL in the set; a plain literal would stop at the NUL and search
  // only for CR and LF.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::expected<void, Error> check_method(std::string_view method) {
  if (is_http_token(method)) return {};
  return std::unexpected(Error{ErrorKind::InvalidRequest, fmt::format("invalid HTTP method: {}", method)});
}

std::expected<void, Error> check_header(std::string_view name, std::string_view value) {
  if (!is_http_token(name)) {
    // The error text repeats neither the name nor the value.
    return std::unexpected(Error{ErrorKind::InvalidRequest, "invalid HTTP header name"});
  }
  if (!is_safe_header_value(value)) {
    return std::unexpected(Error{ErrorKind::InvalidRequest, "failed to parse header value"});
  }
  return {};
}

void log_ignored_verify_tls(bool verify_tls) {
  // Logs only when a caller asked to skip certificate checks; the flag itself changes nothing
  // here.
  if (verify_tls) return;
  log_line(LogLevel::Warn, "ormavel_daemon::state",
           "verify_tls=false was ignored because certificate bypass is disabled in release builds");
}

}  // namespace ormavel::core::http
