#include "startup/run_daemon.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include <boost/system/error_code.hpp>
#include <fmt/format.h>

#include "api/handlers/handlers.h"
#include "api/router.h"
#include "ormavel/core/config/loading.h"
#include "ormavel/core/http/server.h"
#include "ormavel/core/log/log.h"
#include "ormavel/platform/ip_address.h"
#include "ormavel/platform/message_box.h"
#include "ormavel/platform/stop_request.h"
#include "restore/restore_task.h"
#include "startup/background_tasks.h"
#include "state/app_state.h"

namespace ormavel::daemon::startup {
namespace {

namespace log = core::log;
using core::http::Server;

constexpr std::string_view kTarget = "ormavel_daemon";

struct BindAddress {
  std::string text;
  bool ipv6 = false;
  bool loopback = false;
};

// Literals only (dotted-decimal IPv4 or IPv6), never a host name.
std::optional<BindAddress> parse_bind_address(const std::string& text) {
  auto address = platform::parse_ip_literal(text);
  if (!address) return std::nullopt;
  return BindAddress{text, address->family == platform::IpAddress::Family::V6, address->loopback};
}

std::string host_port(const BindAddress& address, std::uint16_t port) {
  return address.ipv6 ? fmt::format("[{}]:{}", address.text, port) : fmt::format("{}:{}", address.text, port);
}

log::SetupOptions log_options(const core::config::LoggingConfig& logging) {
  return log::SetupOptions{logging.level, logging.log_to_file, logging.log_file, logging.max_log_size_bytes,
                           logging.max_log_files};
}

struct Bound {
  std::unique_ptr<Server> server;
  std::uint16_t port = 0;
};

std::optional<Bound> bind_first_free(const BindAddress& address, std::uint16_t configured) {
  for (std::uint16_t port : port_candidates(configured)) {
    log::info(kTarget, "Trying to bind to port {}...", port);
    core::http::ServerOptions options;
    options.address = address.text;
    options.port = port;
    auto server = Server::bind(options);
    if (server) {
      // With port 0 the system chose one; the bound port is what clients need.
      const std::uint16_t bound = (*server)->port();
      log::info(kTarget, "Successfully bound to port {}", bound);
      return Bound{std::move(*server), bound};
    }
    if (bind_blocked(server.error())) {
      log::warn(kTarget, "Port {} blocked (Hyper-V/firewall), trying next...", port);
    } else {
      log::warn(kTarget, "Port {} unavailable: {}", port, server.error().message());
    }
  }
  return std::nullopt;
}

void wait_for_shutdown_signal() {
  platform::wait_for_stop_request();
  log::info(kTarget, "Shutdown signal received, stopping daemon...");
}

}  // namespace

bool bind_blocked(const core::http::ServerError& error) {
  if (error.kind != core::http::ServerError::Kind::Bind || error.cause.os_error == 0) return false;
  // The system category maps the Winsock codes (WSAEACCES) as well as errno to one condition.
  const boost::system::error_code code(error.cause.os_error, boost::system::system_category());
  return code == boost::system::errc::permission_denied || code == boost::system::errc::operation_not_permitted;
}

std::array<std::uint16_t, 5> port_candidates(std::uint16_t configured) {
  return {configured, 18765, 28765, 38765, 48765};
}

std::string firewall_message(std::uint16_t configured) {
  return fmt::format(
      "Ormavel cannot start because port {0} is blocked by Windows Firewall.\n\n"
      "Please do one of the following:\n\n"
      "1. Run Ormavel as Administrator (right-click -> Run as administrator)\n\n"
      "2. Manually add a firewall rule:\n"
      "- Open Windows Defender Firewall\n"
      "- Click 'Allow an app through firewall'\n"
      "- Add Ormavel to the list\n\n"
      "3. Run this command as Administrator:\n"
      "netsh advfirewall firewall add rule name=\"Ormavel Daemon\" dir=in action=allow protocol=tcp localport={0}",
      configured);
}

std::expected<void, std::string> block_shutdown_signals() {
  if (!platform::hold_stop_requests()) return std::unexpected(std::string("Failed to install Ctrl+C signal handler"));
  return {};
}

std::expected<void, std::string> run_daemon(const DaemonSeams& seams) {
  auto config = core::config::load_config();
  if (!config) {
    return std::unexpected(
        std::string("Configuration is invalid or unreadable; correct it before starting the daemon."));
  }

  std::optional<std::filesystem::path> data_dir;
  if (auto dir = core::config::data_dir(*config)) data_dir = std::move(*dir);
  auto logging = log::setup(log_options(config->logging), data_dir, log::Environment::from_process());
  if (!logging) return std::unexpected(logging.error().message());

  log::info(kTarget, "Ormavel client daemon starting...");
  log::info(kTarget, "Config loaded:");
  log::info(kTarget, "  API URL: {}", config->server.api_url);

  auto address = parse_bind_address(config->daemon.bind_address);
  if (!address) return std::unexpected(std::string("invalid IP address syntax"));
  if (!address->loopback) {
    const log::Field configured[] = {{"configured", config->daemon.bind_address}};
    log::event(log::Level::Warn, kTarget,
               "Non-loopback daemon bind address requested; forcing loopback for local API safety", configured);
    address = BindAddress{"127.0.0.1", false, true};
  }

  log::info(kTarget, "  Daemon bind: {}:{}", address->text, config->daemon.port);
  log::info(kTarget, "  TLS verification: {}", true);
  // The file that was read, which ORMAVEL_CONFIG or a local ormavel.toml may have chosen over the default.
  if (auto path = core::config::config_file_in_use()) log::info(kTarget, "  Config file: {}", path->string());

  auto state = state::AppState::create(*config);
  if (!state) {
    const std::string text = state.error().message();
    log::error(kTarget, "Daemon state could not be loaded, refusing to start: {}", text);
    return std::unexpected(fmt::format("Daemon state could not be loaded: {}", text));
  }
  auto router = api::build_router(
      api::GateState{state->local_api_token(), &state->update_installing_flag()},
      api::handlers::route_handlers(*state, plans::backup_run_task, seams.restore));

  auto bound = bind_first_free(*address, config->daemon.port);
  if (!bound) {
    log::error(kTarget, "Failed to bind to any port!");
    platform::show_error_message_box("Ormavel - Firewall Error", firewall_message(config->daemon.port));
    return std::unexpected(std::string("Could not bind to any port"));
  }

  state->set_api_port(bound->port);

  const std::string listening = host_port(*address, bound->port);
  log::info(kTarget, "Starting local API server on {}", listening);
  log::info(kTarget, "API endpoints available at http://{}/api/", listening);
  log::info(kTarget, "Auth callback URL: http://127.0.0.1:{}/api/auth/callback", bound->port);
  log::info(kTarget, "Daemon initialized and running");
  log::info(kTarget, "Press Ctrl+C to shutdown");

  BackgroundTasks tasks(*state, core::system_clock());
  bound->server->start(std::move(router));
  wait_for_shutdown_signal();
  bound->server->stop();
  // No request can start a restore any more; one that runs ends now, not with its last file.
  // A cancelled restore is given the time to record its end and remove its
  // temporary file; a backup run is not waited for.
  const bool restore_cancelled = restore::cancel_running_restore(*state);
  tasks.stop();
  const bool operation_running = state->wait_for_background_tasks_but_operations(
      restore_cancelled ? std::chrono::milliseconds(10'000) : std::chrono::milliseconds(0));
  log::info(kTarget, "Daemon stopped");
  if (operation_running) {
    // A run or restore may wait on the service for minutes: it is dropped
    // as a kill would drop it (its journal lets the next run settle it), and
    // no static object may be destroyed under its thread, which may still be
    // unwinding even when its operation has ended.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return {};
}

}  // namespace ormavel::daemon::startup
