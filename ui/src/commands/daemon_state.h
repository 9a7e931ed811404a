// The desktop program's one way to the daemon's local API: the connection data
// `DaemonState`, the request routine `daemon_request` with its search for the
// daemon's base address, and the helpers that check and read the answers.
//
// The token goes only to a daemon of this user: before each probe and each request
// to a loopback base the listener on that port must belong to the current user.
// Requests never use a proxy, never follow a redirect, speak plain http only and
// read every answer under a cap.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "commands/ports.h"
#include "ormavel/core/http/client.h"
#include "ormavel/core/json/record.h"
#include "ormavel/core/json/value.h"
#include "records/plans.h"
#include "records/settings.h"
#include "records/status.h"

namespace ormavel::ui {

inline constexpr std::chrono::milliseconds kDaemonRequestTimeout{10'000};
// Restore-point listings are the largest answers; far below this.
inline constexpr std::size_t kDaemonAnswerCap = 32 * 1024 * 1024;

// The error texts of the routine.
inline constexpr std::string_view kRequestFailed = R"({"code":"request_failed"})";
inline constexpr std::string_view kConnectionFailed = R"({"code":"connection_failed"})";
inline constexpr std::string_view kRequestUncertain = R"({"code":"request_uncertain"})";

// True when the TCP listener on the loopback `host` and `port` belongs to the
// current user (and one exists). Non-loopback hosts answer false.
using ListenerOwnerCheck = std::function<bool(std::string_view host, std::uint16_t port)>;
bool listener_belongs_to_current_user(std::string_view host, std::uint16_t port);

// "http://{host}:{port}" by the daemon's own bind rule: an address that is not
// loopback becomes 127.0.0.1, an IPv6 literal goes in brackets.
std::string daemon_api_base(std::string_view bind_address, std::uint16_t port);

// The ordered, distinct base addresses to probe for `api_base`.
std::vector<std::string> daemon_url_candidates(std::string_view api_base);

// The client of every daemon request: 10 s total per request.
core::http::Client make_daemon_client();

// Shared by every command, the tray and the updater; thread-safe. `active_base`
// is the only mutable field, behind its own lock that is never held across a request.
class DaemonState {
 public:
  DaemonState(std::string api_base, std::string token, core::http::Client client = make_daemon_client());
  DaemonState(const DaemonState&) = delete;
  DaemonState& operator=(const DaemonState&) = delete;

  const std::string api_base;
  const std::string token;
  const core::http::Client client;

  // The base address that last passed the probe.
  std::optional<std::string> active_base() const;
  void set_active_base(std::optional<std::string> base);

  // Test seams; production keeps the defaults. Set them before the state is shared.
  std::function<std::vector<std::string>(std::string_view)> candidates = daemon_url_candidates;
  ListenerOwnerCheck listener_owned = listener_belongs_to_current_user;

 private:
  mutable std::shared_mutex mutex_;
  std::optional<std::string> active_base_;
};

using DaemonResponse = core::http::Response;
using DaemonResult = std::expected<DaemonResponse, std::string>;

// Sends one request ("GET", "POST", "PUT", "DELETE") to `path` (beginning with
// "/api/"), probing for the base first when none is remembered. Any answer is
// returned whatever its status; the error is one of the routine's code texts.
// Nothing is retried. The body's bytes are wiped once sent (it may hold a recovery phrase).
DaemonResult daemon_request(DaemonState& state, std::string_view method, std::string_view path,
                            std::optional<std::chrono::milliseconds> time_limit = std::nullopt,
                            std::optional<std::string> json_body = std::nullopt);

// Success for 2xx (the body is left alone); else the daemon-error object text.
std::expected<void, std::string> ensure_success(const DaemonResponse& response);
// {"code":...,"message":...,"status":N} from a non-2xx answer.
std::string error_from_response(std::uint16_t status, std::string_view body);

// The readers: ensure_success's error for non-2xx, "Failed to parse response: {}"
// for a body that does not decode as T.
template <class T>
std::expected<T, std::string> parse_response(const DaemonResponse& response) {
  if (!response.is_success()) return std::unexpected(error_from_response(response.status, response.body));
  auto value = core::json::from_text<T>(response.body);
  if (!value) return std::unexpected("Failed to parse response: " + value.error().message());
  return std::move(*value);
}

inline std::expected<StatusResponse, std::string> parse_status_response(const DaemonResponse& response) {
  return parse_response<StatusResponse>(response);
}
inline std::expected<std::vector<BackupSet>, std::string> parse_backup_sets_response(const DaemonResponse& response) {
  return parse_response<std::vector<BackupSet>>(response);
}
inline std::expected<BackupSet, std::string> parse_backup_set_response(const DaemonResponse& response) {
  return parse_response<BackupSet>(response);
}
inline std::expected<GuideRecord, std::string> parse_guide_response(const DaemonResponse& response) {
  return parse_response<GuideRecord>(response);
}
inline std::expected<core::json::Value, std::string> parse_value_response(const DaemonResponse& response) {
  return parse_response<core::json::Value>(response);
}

// GET /api/settings, with `auto_start` replaced by the real start-at-login state.
std::expected<Settings, std::string> fetch_settings(DaemonState& state, StartAtLogin& start_at_login);

}  // namespace ormavel::ui
