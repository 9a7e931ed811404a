/*
 * Works out the host and port of the server api_url and keeps the cloud reachability record.
 * cloud_probe_due decides whether a cycle probes. probe_cloud_reachability makes one TCP connect,
 * then updates the failure count, the online flag and the end time that the next cloud_probe_due
 * measures from.
 */
#include "tray/cloud_probe.h"

#include <charconv>

#include <fmt/core.h>

#include "ormavel/core/http/url.h"
#include "ormavel/platform/tcp_connect.h"

namespace ormavel::ui {
namespace {

// Only these five schemes have a default; any other scheme with no written port makes
// cloud_probe_target fail.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

}  // namespace

std::expected<CloudProbeTarget, std::string> cloud_probe_target(std::string_view api_url) {
  auto url = core::http::parse_absolute_url(api_url);
  if (!url) return std::unexpected(fmt::format("Invalid server api_url {}: {}", api_url, url.error()));
  std::string_view host = url->host;
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  if (url->host.empty()) return std::unexpected(fmt::format("Server api_url {} has no host", api_url));
  CloudProbeTarget target{std::string(host), 0};
  if (!url->port.empty()) {
    // The parser has checked the port already; this only converts it.
    const char* end = url->port.data() + url->port.size();
    // Converting into a 16-bit port fails for a value above 65535 or for trailing characters, and
    // both give the bad-port error.
    if (auto [ptr, ec] = std::from_chars(url->port.data(), end, target.port); ec != std::errc{} || ptr != end) {
      return std::unexpected(fmt::format("Invalid server api_url {}: bad port {}", api_url, url->port));
    }
    return target;
  }
  auto port = default_port(url->scheme);
  if (!port) return std::unexpected(fmt::format("Server api_url {} has no port and no default for its scheme", api_url));
  target.port = *port;
  return target;
}

bool cloud_probe_due(const CloudReachability& reachability, const core::Clock& clock) {
  if (!reachability.last_probe_at) return true;
  // Whole seconds only: 4.9 s since the last probe floors to 4 s and is not due, while 5.0 s is
  // due.
  const auto since = std::chrono::floor<std::chrono::seconds>(clock.steady_now() - *reachability.last_probe_at);
  return since >= kCloudProbeInterval;
}

void probe_cloud_reachability(const CloudProbeTarget& target, CloudReachability& reachability, core::Clock& clock,
                              const TcpConnectFn& connect) {
  if (connect(target.host, target.port, kCloudProbeLimit)) {
    reachability.consecutive_failures = 0;
    reachability.online = true;
  } else {
    // The count stops at UINT32_MAX instead of wrapping back to zero.
    if (reachability.consecutive_failures < UINT32_MAX) ++reachability.consecutive_failures;
    if (reachability.consecutive_failures >= 2) reachability.online = false;
  }
  // Stamped after connect returns, so the interval counts from the end of an attempt that may have
  // taken up to 3 s.
  reachability.last_probe_at = clock.steady_now();
}

void probe_cloud_reachability(const CloudProbeTarget& target, CloudReachability& reachability, core::Clock& clock) {
  probe_cloud_reachability(target, reachability, clock, platform::try_tcp_connect);
}

}  // namespace ormavel::ui
