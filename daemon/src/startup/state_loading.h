// The shared-state step of start-up: what the daemon must have on disk and in
// memory before the local API can be served.
#pragma once

#include <expected>
#include <string>

#include "api/router.h"
#include "ormavel/core/config/config.h"

namespace ormavel::daemon::startup {

// Ensures the local API token in the data directory of `config` and returns
// what the router's gate reads. Fails with the text of the first error (the
// data directory or the token file). The returned flag pointer lives for the
// whole process.
// The shared state's own loading replaces this once it exists; until then the
// update flag is never raised.
std::expected<api::GateState, std::string> load_daemon_state(const core::config::Config& config);

}  // namespace ormavel::daemon::startup
