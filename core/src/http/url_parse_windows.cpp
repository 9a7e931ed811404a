// Absolute URLs parsed by hand: WinHttpCrackUrl knows only http and https,
// keeps dot segments and numeric host forms as written, so it would not give
// the answers the libcurl parser of the Linux build gives.
#include "ormavel/core/http/url.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <fmt/core.h>

#include "ormavel/platform/ip_address.h"
#include "url_split.h"

namespace ormavel::core::http {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ASCII-only, so results do not depend on the process locale as std::tolower's would.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower_ascii);
  return out;
}

// One part of a numeric IPv4 host: decimal, 0x hex or 0 octal, as inet_aton reads it.
std::optional<std::uint64_t> number_part(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int base = 10;
  // A lone "0" stays decimal, and "0x" with no digits is refused; "08" fails below because 8 is
  // not an octal digit.
  if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
    if (text.empty()) return std::nullopt;
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (is_digit(c)) {
      digit = c - '0';
    } else if (base == 16 && is_alpha(c) && lower_ascii(c) <= 'f') {
      digit = lower_ascii(c) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    value = value * std::uint64_t(base) + std::uint64_t(digit);
    // Checked after every digit, so a long run of digits is refused before it can overflow the
    // 64-bit accumulator.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return value;
}

// "127.1", "0x7f.0.0.1" or "2130706433" in dotted-decimal form, as the Linux
// build writes them; none when the host is a name.
std::optional<std::string> normalized_ipv4(std::string_view host) {
  std::uint64_t parts[4];
  std::size_t count = 0;
  for (;;) {
    const auto dot = host.find('.');
    // Checked before reading another part, so a fifth part, as in "1.2.3.4.5", makes the host a
    // name.
    if (count == 4) return std::nullopt;
    auto value = number_part(host.substr(0, dot));
    // A part that is not a number, such as "example" in "example.com" or the empty part after a
    // trailing dot, means the host is a name.
    if (!value) return std::nullopt;
    parts[count++] = *value;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  // Every part but the last is one byte; the last fills the bytes that are left.
  std::uint64_t address = 0;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (parts[i] > 0xFF) return std::nullopt;
    // parts[i] lands in byte 3 - i counted from the low end, so the first part is the top byte.
    address |= parts[i] << (8 * (3 - i));
  }
  const std::uint64_t last = parts[count - 1];
  // With count parts, the last may use 4 - (count - 1) bytes. For "127.1" the count is 2, so the
  // last part may hold up to 24 bits, and 1 fills the lowest byte, giving 127.0.0.1. A single part
  // such as 2130706433 fills all four bytes.
  if (last >> (8 * (4 - (count - 1))) != 0) return std::nullopt;
  address |= last;
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

// Characters that never stand in a host name.
constexpr std::string_view kNotInHost = " \r\n\t/:#?!@{}[]\\$'\"^`*<>=;,+&()%";

std::expected<std::string, std::string> parse_host(std::string_view host) {
  if (host.starts_with('[')) {
    // The size test refuses "[]" before the inner text is taken.
    if (host.size() < 3 || host.back() != ']') return std::unexpected(std::string("Bad IPv6 address"));
    const std::string_view inner = host.substr(1, host.size() - 2);
    // Zone identifiers are refused: nothing here talks to link-local peers.
    const auto literal = platform::parse_ip_literal(inner);
    if (inner.find('%') != std::string_view::npos || !literal ||
        literal->family != platform::IpAddress::Family::V6) {
      return std::unexpected(std::string("Bad IPv6 address"));
    }
    // The brackets stay in the returned host, which is the form is_loopback_host looks for.
    return lower(host);
  }
  if (host.empty()) return std::unexpected(std::string("No host part in the URL"));
  // A host with any of these characters is refused outright instead of being kept as a name.
  if (host.find_first_of(kNotInHost) != std::string_view::npos) return std::unexpected(std::string("Bad hostname"));
  if (auto v4 = normalized_ipv4(host)) return *v4;
  return lower(host);
}

// Digits only, leading zeros dropped; empty when the URL names no port.
std::expected<std::string, std::string> parse_port(std::string_view port) {
  const std::string bad = "Port number was not a decimal number between 0 and 65535";
  if (port.empty()) return std::string();
  if (!std::all_of(port.begin(), port.end(), is_digit)) return std::unexpected(bad);
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  // The length test runs first, so stoul never sees more than five digits. Zeros were stripped
  // before it, so "00080" counts as "80".
  if (port.size() > 5 || std::stoul(std::string(port)) > 65535) return std::unexpected(bad);
  return std::string(port);
}

}  // namespace

// Each pass either drops a dot prefix or moves one segment, with its leading slash, to out. For
// "/a/b/../c", "/a" and "/b" are appended, then "/.." erases "/b" and leaves "/c", which ends as
// "/a/c".
std::string without_dot_segments(std::string_view path) {
  std::string out;
  while (!path.empty()) {
    if (path.starts_with("../")) {
      path.remove_prefix(3);
    } else if (path.starts_with("./")) {
      path.remove_prefix(2);
    } else if (path.starts_with("/./")) {
      path.remove_prefix(2);
    } else if (path == "/.") {
      path = "/";
    } else if (path.starts_with("/../") || path == "/..") {
      // Size 3 is exactly "/..", which becomes "/"; otherwise substr(3) keeps the slash that
      // starts the next segment.
      path = path.size() == 3 ? std::string_view("/") : path.substr(3);
      const auto slash = out.rfind('/');
      // With no slash in out it is emptied, so a "/.." above the root stays at the root.
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (path == "." || path == "..") {
      path = {};
    } else {
      const auto next = path.find('/', 1);
      out.append(path.substr(0, next));
      path = next == std::string_view::npos ? std::string_view{} : path.substr(next);
    }
  }
  return out;
}

std::expected<SplitUrl, std::string> split_absolute_url(std::string_view text) {
  // Spaces, control characters and DEL are refused anywhere in the text. Where char is signed, the
  // c >= 0 test lets bytes above 0x7F pass.
  if (std::any_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= 0 && c < 0x20) || c == 0x7F; })) {
    return std::unexpected(std::string("Malformed input to a URL function"));
  }
  const auto colon = text.find(':');
  const std::string_view scheme = text.substr(0, colon);
  if (colon == std::string_view::npos || scheme.empty() || !is_alpha(scheme.front()) ||
      !std::all_of(scheme.begin(), scheme.end(),
                   [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; })) {
    return std::unexpected(std::string("Bad scheme"));
  }
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//") || rest.starts_with("///") != (lower(scheme) == "file")) {
    return std::unexpected(std::string("Unsupported number of slashes following scheme"));
  }
  rest.remove_prefix(2);

  SplitUrl out;
  out.url.scheme = lower(scheme);
  // The authority ends at the first "/", "?" or "#". For file URLs it is skipped, so host and port
  // stay empty.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  rest.remove_prefix(authority.size());
  if (out.url.scheme != "file") {
    // The user part is dropped, as the Linux build does; a second "@" makes the host bad.
    std::string_view host_port = authority.substr(authority.find('@') + 1);
    std::string_view port;
    const auto bracket = host_port.rfind(']');
    const auto port_colon = host_port.rfind(':');
    // A colon inside brackets belongs to the IPv6 address, so only one after the closing "]"
    // splits off a port; "[::1]:8080" gives host "[::1]" and port "8080".
    if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
      port = host_port.substr(port_colon + 1);
      host_port = host_port.substr(0, port_colon);
    }
    auto host = parse_host(host_port);
    if (!host) return std::unexpected(host.error());
    auto number = parse_port(port);
    if (!number) return std::unexpected(number.error());
    out.url.host = std::move(*host);
    out.url.port = std::move(*number);
    // Compared after leading zeros are gone, so ":0443" on https is dropped too, as in the Linux
    // parser.
    if ((out.url.scheme == "https" && out.url.port == "443") || (out.url.scheme == "http" && out.url.port == "80")) {
      out.url.port.clear();
    }
  }

  const std::string_view before_fragment = rest.substr(0, rest.find('#'));
  const auto question = before_fragment.find('?');
  // raw_path keeps dot segments as written and only url.path has them removed; the query and
  // fragment reach neither.
  out.raw_path = std::string(before_fragment.substr(0, question));
  if (out.raw_path.empty()) out.raw_path = "/";
  if (question != std::string_view::npos) out.query = std::string(before_fragment.substr(question));
  out.url.path = without_dot_segments(out.raw_path);
  if (out.url.path.empty()) out.url.path = "/";
  return out;
}

std::expected<Url, std::string> parse_absolute_url(std::string_view text) {
  auto split = split_absolute_url(text);
  if (!split) return std::unexpected(std::move(split.error()));
  return std::move(split->url);
}

}  // namespace ormavel::core::http
