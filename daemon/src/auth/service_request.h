// The four requests of the sign-in and the sync that go to the service on
// the state's HTTP client directly, past the cloud client: the configured
// api_url with its trailing "/" removed and the path appended. The address
// must still be https, or http to a loopback host.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "ormavel/core/http/client.h"
#include "state/app_state.h"

namespace ormavel::daemon::auth {

// api_url without trailing "/", then `path` (which starts with "/"). An
// address outside the transport rule is an InvalidRequest error.
std::expected<std::string, core::http::Error> service_url(const core::config::Config& config, std::string_view path);

// Sends `method` to `path` with "Accept-Language" set to the preferred
// language, `headers` and, when given, the JSON body.
std::expected<core::http::Response, core::http::Error> send_to_service(const state::AppState& state,
                                                                      std::string method, std::string_view path,
                                                                      core::http::Headers headers,
                                                                      std::optional<std::string> json_body);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace ormavel::daemon::auth
