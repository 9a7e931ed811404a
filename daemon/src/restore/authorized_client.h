// The cloud client for authorized calls, built from the shared sign-in state:
// it carries a copy of both tokens and joins the state's token cells and
// refresh lock, so a refresh made through any such client serves them all.
// Built per use and dropped afterwards; building sends nothing.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "ormavel/core/api/client.h"
#include "state/app_state.h"

namespace ormavel::daemon::restore {

// None when either token is missing (not signed in); the error is the display
// text of a refused API address or a transport that cannot be set up.
std::expected<std::optional<core::api::ApiClient>, std::string> signed_in_client(const state::AppState& state);

// As `signed_in_client`, with a missing token refused as "Not authenticated".
std::expected<core::api::ApiClient, std::string> authenticated_restore_client(const state::AppState& state);

}  // namespace ormavel::daemon::restore
