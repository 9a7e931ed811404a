/*
 * Finds and talks to the local daemon over plain http, sending the UI token only to a loopback
 * listener owned by the current user. daemon_request reuses the base held in DaemonState's
 * active_base, or walks the candidates list and probes each with GET /api/status until one answers
 * with a readable status, then stores that base. Every probe, and every request against a
 * remembered base, first passes may_receive_token, which checks the listener's owner through
 * listener_owned. Any transport failure clears active_base, so the next call probes again.
 * error_from_response and the parse helpers turn daemon answers into the routine's error texts.
 */
#include "commands/daemon_state.h"

#include <unistd.h>

#include <array>
#include <charconv>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "commands/arguments.h"
#include "commands/listener_owner.h"
#include "ormavel/core/http/url.h"
#include "ormavel/core/json/writer.h"
#include "ormavel/platform/ip_address.h"

namespace ormavel::ui {
namespace {

namespace http = core::http;

std::string read_small_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text;
  // The tables hold a line per socket; a hostile neighbour cannot make them unbounded
  // in practice, but the read is capped all the same.
  constexpr std::size_t cap = 16 * 1024 * 1024;
  char buffer[65536];
  // Reading stops once the cap is reached or passed, so the result may exceed it by less than one
  // buffer; a missing or unreadable file gives an empty string.
  while (in && text.size() < cap) {
    in.read(buffer, sizeof buffer);
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  return text;
}

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// Accepts only an absolute http URL with a host. The port defaults to 80 and must be all decimal
// digits that fit 16 bits, so ":8080x" or ":70000" yields nullopt.
std::optional<HostPort> host_port_of(std::string_view base) {
  auto url = http::parse_absolute_url(base);
  if (!url || url->scheme != "http" || url->host.empty()) return std::nullopt;
  std::uint16_t port = 80;
  if (!url->port.empty()) {
    const char* end = url->port.data() + url->port.size();
    auto [ptr, ec] = std::from_chars(url->port.data(), end, port);
    if (ec != std::errc() || ptr != end) return std::nullopt;
  }
  return HostPort{url->host, port};
}

// The token is sent only to a loopback listener of this user.
bool may_receive_token(const DaemonState& state, std::string_view base) {
  auto target = host_port_of(base);
  // Both checks run on every call, not just on discovery, so a port taken over by another user's
  // listener after probing is refused.
  return target && http::is_loopback_host(target->host) && state.listener_owned(target->host, target->port);
}

http::Request daemon_http_request(const DaemonState& state, std::string_view method, std::string url) {
  http::Request request;
  request.method = std::string(method);
  request.url = std::move(url);
  request.headers.set("x-ormavel-ui-token", state.token);
  request.max_body_bytes = kDaemonAnswerCap;
  // The path is sent exactly as given; every request carries the token header and reads at most
  // kDaemonAnswerCap body bytes.
  request.path_as_is = true;
  return request;
}

bool probe(const DaemonState& state, const std::string& candidate) {
  if (!may_receive_token(state, candidate)) return false;
  auto answer = state.client.send(daemon_http_request(state, "GET", candidate + "/api/status"));
  // A candidate counts only when its answer is 2xx and decodes as StatusResponse; any other
  // listener on that port is passed over.
  return answer && parse_status_response(*answer).has_value();
}

}  // namespace

bool listener_belongs_to_current_user(std::string_view host, std::uint16_t port) {
  if (!http::is_loopback_host(host)) return false;
  // Both the IPv4 and IPv6 tables are read and matched against the effective user id.
  return loopback_listeners_owned_by(read_small_file("/proc/net/tcp"), read_small_file("/proc/net/tcp6"), port,
                                     static_cast<unsigned>(::geteuid()));
}

std::string daemon_api_base(std::string_view bind_address, std::uint16_t port) {
  std::string host = "127.0.0.1";
  if (auto address = platform::parse_ip_literal(bind_address); address && address->loopback) {
    host = address->family == platform::IpAddress::Family::V6 ? "[" + std::string(bind_address) + "]"
                                                               : std::string(bind_address);
  } else if (bind_address == "localhost") {
    host = "localhost";
  }
  return "http://" + host + ":" + std::to_string(port);
}

std::vector<std::string> daemon_url_candidates(std::string_view api_base) {
  std::vector<std::string> list{std::string(api_base)};
  auto url = http::parse_absolute_url(api_base);
  // Only these two loopback names get fallback ports; any other host, or a base that does not
  // parse, is returned alone.
  if (!url || (url->host != "127.0.0.1" && url->host != "localhost")) return list;
  std::string first_port = url->port;
  if (first_port.empty()) {
    if (url->scheme == "http" || url->scheme == "ws") {
      first_port = "80";
    } else if (url->scheme == "https" || url->scheme == "wss") {
      first_port = "443";
    } else if (url->scheme == "ftp") {
      first_port = "21";
    } else {
      first_port = "18765";
    }
  }
  for (std::string_view port : {std::string_view(first_port), std::string_view("18765"), std::string_view("28765"),
                                std::string_view("38765"), std::string_view("48765"), std::string_view("8765")}) {
    std::string text = url->scheme + "://" + url->host + ":" + std::string(port);
    if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
  }
  return list;
}

core::http::Client make_daemon_client() {
  core::http::ClientOptions options;
  options.timeout = kDaemonRequestTimeout;
  return core::http::Client(options);
}

DaemonState::DaemonState(std::string api_base, std::string token, core::http::Client client)
    : api_base(std::move(api_base)), token(std::move(token)), client(std::move(client)) {}

std::optional<std::string> DaemonState::active_base() const {
  std::shared_lock lock(mutex_);
  return active_base_;
}

void DaemonState::set_active_base(std::optional<std::string> base) {
  std::unique_lock lock(mutex_);
  active_base_ = std::move(base);
}

DaemonResult daemon_request(DaemonState& state, std::string_view method, std::string_view path,
                            std::optional<std::chrono::milliseconds> time_limit,
                            std::optional<std::string> json_body) {
  // The remembered base is read once, so the whole call uses one snapshot even if another thread
  // changes it meanwhile.
  const std::string remembered = state.active_base().value_or("");

  // Only proves that the request can be formed against the configured base.
  if (!host_port_of(state.api_base + std::string(path)) || !http::check_method(method)) {
    return std::unexpected(std::string(kRequestFailed));
  }

  std::string base = remembered;
  if (base.empty()) {
    // The first candidate that passes probe wins, so the list order decides which daemon is used
    // when several answer.
    for (const std::string& candidate : state.candidates(state.api_base)) {
      if (probe(state, candidate)) {
        base = candidate;
        break;
      }
    }
    if (base.empty()) return std::unexpected(std::string(kConnectionFailed));
    state.set_active_base(base);
  } else if (!may_receive_token(state, base)) {
    // Forgetting the base makes the next call search the candidates again.
    state.set_active_base(std::nullopt);
    return std::unexpected(std::string(kConnectionFailed));
  }

  http::Request request = daemon_http_request(state, method, base + std::string(path));
  request.timeout = time_limit;
  if (json_body) {
    request.headers.set("Content-Type", "application/json");
    request.body = std::move(*json_body);
  }
  auto answer = state.client.send(request);
  // Wipes the request's copy of the body whether or not the send succeeded.
  wipe(request.body);
  if (!answer) {
    state.set_active_base(std::nullopt);
    const auto kind = answer.error().kind;
    const bool not_connected = kind == http::ErrorKind::Resolve || kind == http::ErrorKind::Connect;
    // A failed GET, or a failure to resolve or connect, reports connection_failed; any other
    // method that failed later reports request_uncertain, since the daemon may already have acted
    // on it.
    return std::unexpected(std::string(method == "GET" || not_connected ? kConnectionFailed : kRequestUncertain));
  }
  return std::move(*answer);
}

std::expected<void, std::string> ensure_success(const DaemonResponse& response) {
  if (response.is_success()) return {};
  return std::unexpected(error_from_response(response.status, response.body));
}

std::string error_from_response(std::uint16_t status, std::string_view body) {
  auto parsed = core::json::parse(body);
  // A body that is not JSON leaves an empty value, so the result still has the default code and an
  // empty message.
  const core::json::Value value = parsed ? std::move(*parsed) : core::json::Value{};
  std::string message;
  const core::json::Value* chosen = value.find("message");
  if (chosen == nullptr) chosen = value.find("error");
  // Example: status 404 with body {"error":"no plan"} gives {"code":"request_failed","message":"no
  // plan","status":404}.
  if (chosen != nullptr && chosen->string() != nullptr) message = *chosen->string();
  std::string code = "request_failed";
  if (const auto* found = value.find("code"); found != nullptr && found->string() != nullptr) code = *found->string();

  core::json::Writer writer(core::json::Style::Compact);
  writer.begin_object();
  writer.key("code");
  writer.string(code);
  writer.key("message");
  writer.string(message);
  writer.key("status");
  writer.unsigned_integer(status);
  writer.end_object();
  return writer.take();
}

std::expected<Settings, std::string> fetch_settings(DaemonState& state, StartAtLogin& start_at_login) {
  auto answer = daemon_request(state, "GET", "/api/settings");
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto settings = parse_response<Settings>(*answer);
  if (!settings) return settings;
  // The daemon's auto_start is overwritten by the platform setting, and a failure to read that
  // setting fails the whole fetch.
  auto enabled = start_at_login.is_enabled();
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  settings->auto_start = *enabled;
  return settings;
}

}  // namespace ormavel::ui
