// The requests to stop the process that the operating system or the user at a
// terminal send (Linux: SIGINT and SIGTERM; Windows: the console's Ctrl+C,
// Ctrl+Break, close and shutdown events).
#pragma once

#include <expected>

#include "ormavel/core/io_error.h"

namespace ormavel::platform {

// Keeps stop requests from ending the process, in the calling thread and in
// every thread it starts later, so that `wait_for_stop_request` receives them.
// REQUIRES: called before any other thread exists.
[[nodiscard]] std::expected<void, core::IoError> hold_stop_requests();

// Blocks until a stop request arrives. REQUIRES: `hold_stop_requests` succeeded.
void wait_for_stop_request();

}  // namespace ormavel::platform
