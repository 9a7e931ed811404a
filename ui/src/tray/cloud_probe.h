// The tray's view of whether the cloud service can be reached: the host and port
// of the configured server address, and a probe that only opens a TCP connection
// to them (nothing is sent) and counts failures in a row.
//
// The reachability record belongs to the tray status loop alone; nothing here
// is shared between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ormavel/core/clock.h"

namespace ormavel::ui {

struct CloudProbeTarget {
  std::string host;  // an IPv6 literal without its brackets
  std::uint16_t port = 0;

  bool operator==(const CloudProbeTarget&) const = default;
};

// Host and port of the server api_url: the written port, else the default of
// http, https, ws, wss or ftp. Fails with the text of a configuration error:
// "Invalid server api_url {}: {}", "Server api_url {} has no host" or
// "Server api_url {} has no port and no default for its scheme".
[[nodiscard]] std::expected<CloudProbeTarget, std::string> cloud_probe_target(std::string_view api_url);

struct CloudReachability {
  std::uint32_t consecutive_failures = 0;
  bool online = true;  // optimistic until two probes in a row have failed
  std::optional<core::Clock::SteadyTime> last_probe_at;
};

inline constexpr std::chrono::seconds kCloudProbeInterval{5};
inline constexpr std::chrono::seconds kCloudProbeLimit{3};

// True before the first probe and once 5 whole seconds have passed since the last one ended.
bool cloud_probe_due(const CloudReachability& reachability, const core::Clock& clock);

// The connection attempt itself; tests replace it.
using TcpConnectFn =
    std::function<std::expected<void, std::string>(std::string_view host, std::uint16_t port, std::chrono::milliseconds)>;

// One probe within 3 s: a success clears the failure count and sets online; a
// failure adds one and, from the second in a row, clears online. Records when
// the attempt ended.
void probe_cloud_reachability(const CloudProbeTarget& target, CloudReachability& reachability, core::Clock& clock,
                              const TcpConnectFn& connect);
void probe_cloud_reachability(const CloudProbeTarget& target, CloudReachability& reachability, core::Clock& clock);

}  // namespace ormavel::ui
