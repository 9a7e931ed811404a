// The daemon's whole life: configuration, logging, the shared state, the
// local API on the first free candidate port, the background tasks, and the
// graceful stop on SIGINT or SIGTERM.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "ormavel/core/http/server.h"
#include "restore/worker.h"

namespace ormavel::daemon::startup {

// What a test build of the daemon replaces; the daemon itself runs with none.
struct DaemonSeams {
  restore::WorkerOptions restore;
};

// The ports tried in order: the configured one first, then the four fixed
// ones; not de-duplicated, so a configured fixed port is tried twice.
std::array<std::uint16_t, 5> port_candidates(std::uint16_t configured);

// Whether a failed bind was refused by the system (a reserved port range or a
// firewall) rather than taken: the next candidate port is then worth trying.
bool bind_blocked(const core::http::ServerError& error);

// The text of the box shown when no candidate port binds.
std::string firewall_message(std::uint16_t configured);

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it
// starts later, so that `run_daemon` can wait for them. REQUIRES: called before
// any other thread exists. Fails with "Failed to install Ctrl+C signal handler".
std::expected<void, std::string> block_shutdown_signals();

// Runs the daemon until SIGINT or SIGTERM has stopped it. The error is the text
// the process prints after "Error: ". A backup run or restore still running at
// the stop is not waited for: the process ends there with status 0.
// REQUIRES: `block_shutdown_signals` ran.
std::expected<void, std::string> run_daemon(const DaemonSeams& seams = {});

}  // namespace ormavel::daemon::startup
