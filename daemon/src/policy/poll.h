// The two organisation-policy tasks: the poll loop, which reads this
// device's events from a cursor that survives restarts and reconciles on
// "policies.invalidated" (and at every connection), and the sync tick, which
// reconciles every 1800 s whatever the events say. Nothing here is shown to
// the user; failures are log lines and a reconnect with a growing delay.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "ormavel/core/clock.h"
#include "state/app_state.h"

namespace ormavel::daemon::policy {

inline constexpr std::string_view kPollLogTarget = "ormavel_daemon::policy::poll";
inline constexpr std::chrono::seconds kTokenWait{2};
inline constexpr std::chrono::seconds kPollInterval{30};
inline constexpr std::chrono::seconds kMaxReconnectDelay{30};
inline constexpr std::chrono::seconds kPolicySyncPeriod{1800};
inline constexpr std::uint32_t kPollBatch = 100;

// The delay after the one of `delay`: twice as long, at most 30 s.
std::chrono::seconds next_reconnect_delay(std::chrono::seconds delay);

// Poll cycles every 30 s until the sign-in is gone (success) or a cycle
// fails (its text). A cycle's cursor is committed only after all its events
// were handled. Returns early, as success, when `stop` is requested.
std::expected<void, std::string> run_poll_cycles(const state::AppState& state, core::Clock& clock,
                                                 std::stop_token stop);

// Waits for a sign-in, reconciles, polls; after a failure waits 1, 2, 4, 8,
// 16, then 30 s before it starts again. Returns only once `stop` is requested.
void policy_poll_loop(const state::AppState& state, core::Clock& clock, std::stop_token stop);

// One tick of the sync tick: a reconcile while a token is held.
void policy_sync_pass(const state::AppState& state);

}  // namespace ormavel::daemon::policy
