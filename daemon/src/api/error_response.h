// Error answers of the local API built from an error word. Cannot fail;
// safe from any thread.
#pragma once

#include <optional>

#include "api/error_code.h"
#include "ormavel/core/http/server.h"

namespace ormavel::daemon::api {

// Without a code: the status alone, empty body, no content type. With one:
// the compact body {"code":"<word>"} as "application/json".
core::http::ServerResponse error_response(unsigned status, std::optional<ErrorCode> code = std::nullopt);

}  // namespace ormavel::daemon::api
