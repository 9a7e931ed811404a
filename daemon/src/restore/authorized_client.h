// The cloud client for authorized calls, built from the shared sign-in state:
// it carries a copy of both tokens and joins the state's token cells and
// refresh lock, so a refresh made through any such client serves them all.
// A request builds one per use; a backup run or a restore builds one when it
// starts and hands it to every part of the operation. Building sends nothing.
#pragma once

#include <cstddef>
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

// The largest answer of a restore's small calls (the restore point, the
// plans, the key store) and of a batch of file descriptors.
inline constexpr std::size_t kMaxSmallAnswerBytes = 16u << 20;
inline constexpr std::size_t kMaxDescriptorAnswerBytes = 64u << 20;

// As `authenticated_restore_client`, for the calls of a restore: each stops
// within a second of the operation's cancel flag, waits after a 429
// included, and reads at most kMaxSmallAnswerBytes of a 2xx answer (a caller
// with larger answers sets its own cap on a copy).
std::expected<core::api::ApiClient, std::string> operation_client(const state::AppState& state);

// The text of a failed call of `operation_client`: "Restore cancelled" once
// the cancel flag is up (the call was cut short for it), else the error's own.
std::string operation_failure(const state::AppState& state, const core::api::ApiError& error);

}  // namespace ormavel::daemon::restore
