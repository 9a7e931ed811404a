// The cloud client for authorized calls, built from the shared sign-in state:
// it carries a copy of both tokens and joins the state's token cells and
// refresh lock, so a refresh made through any such client serves them all.
// Built per use and dropped afterwards; building sends nothing.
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

// As `authenticated_restore_client`, for the calls of the running operation:
// each stops within a second of the operation's cancel flag, waits after a
// 429 included, and reads at most `answer_cap` bytes of a 2xx answer.
std::expected<core::api::ApiClient, std::string> operation_client(const state::AppState& state,
                                                                  std::size_t answer_cap = kMaxSmallAnswerBytes);

// The text of a failed call of `operation_client`: "Restore cancelled" once
// the cancel flag is up (the call was cut short for it), else the error's own.
std::string operation_failure(const state::AppState& state, const core::api::ApiError& error);

}  // namespace ormavel::daemon::restore
