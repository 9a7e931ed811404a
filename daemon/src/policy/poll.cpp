/*
 * Keeps this device in step with organisation policies. policy_poll_loop waits for an access
 * token, reconciles once, then hands over to run_poll_cycles. run_poll_cycles polls the device
 * events from the stored cursor, dispatches them through handle_events and commits the cursor
 * after each page. Failures return to the loop, which waits a doubling delay before starting over.
 * policy_sync_pass reconciles on its own, apart from any events.
 */
#include "policy/poll.h"

#include <algorithm>

#include <fmt/format.h>

#include "auth/sync.h"
#include "ormavel/core/api/endpoints.h"
#include "ormavel/core/api/org_policy.h"
#include "ormavel/core/json/record.h"
#include "ormavel/core/log_seam.h"
#include "policy/reconcile.h"

namespace ormavel::daemon::policy {
namespace {

void log(core::LogLevel level, std::string_view message) { core::log_line(level, kPollLogTarget, message); }

std::optional<std::string> held_token(const state::AppState& state) {
  // The token is read again on each cycle, so signing out ends the polling.
  return state.fields().access_token_cell->get();
}

// A transport failure reads as the transport's own text.
std::string failure_text(const core::api::ApiError& error) {
  return error.kind() == core::api::ApiError::Kind::Http ? error.detail() : error.message();
}

// Handles the events in order; the first failure ends the list.
std::expected<void, std::string> handle_events(const state::AppState& state,
                                               const std::vector<core::api::PollEvent>& events) {
  for (const auto& event : events) {
    if (event.event == "policies.invalidated") {
      // A failed reconcile ends the list. The cursor is then not committed, so the next poll asks
      // again from the same place.
      if (auto done = reconcile_policies(state); !done) return done;
    } else if (event.event == "subscription.changed") {
      if (!auth::refresh_auth_state(state)) {
        return std::unexpected(std::string("subscription refresh after a server change failed"));
      }
    } else {
      // Unknown events are no failure, so the cursor still moves past them.
      log(core::LogLevel::Debug, fmt::format("ignoring unknown poll event: {}", event.event));
    }
  }
  return {};
}

}  // namespace

std::chrono::seconds next_reconnect_delay(std::chrono::seconds delay) {
  // Example: 16 s gives 30 s, and 30 s stays 30 s.
  return std::min(delay * 2, kMaxReconnectDelay);
}

std::expected<void, std::string> run_poll_cycles(const state::AppState& state, core::Clock& clock,
                                                 std::stop_token stop) {
  while (!stop.stop_requested()) {
    const auto token = held_token(state);
    // With the sign-in gone the cycles end as success, and the loop goes back to waiting for a
    // token.
    if (!token) return {};
    auto client = core::api::new_api_client(state.config().server.api_url);
    if (!client) return std::unexpected(client.error().message());
    // A shutdown ends a poll that the service holds open.
    auto answer = core::api::send_device_events_poll(state.fields().client, *client, *token,
                                                     state.policy_cursor(), kPollBatch, stop);
    // Checked before the answer, because a stopped poll comes back cut short; that is no failure.
    if (stop.stop_requested()) return {};
    if (!answer) return std::unexpected(failure_text(answer.error()));
    // A refused token leads to an auth refresh and a retry after the interval. Nothing is
    // committed and no back-off applies.
    if (answer->status == 401 || answer->status == 403) {
      auth::refresh_auth_state(state);
      if (!clock.sleep_for(kPollInterval, stop)) return {};
      continue;
    }
    if (!answer->is_success()) {
      return std::unexpected(fmt::format("poll failed: HTTP {}", core::http::status_with_reason(answer->status)));
    }
    auto page = core::json::from_text<core::api::PollResponse>(answer->body);
    if (!page) return std::unexpected(page.error().message());
    if (auto handled = handle_events(state, page->events); !handled) return handled;
    // The cursor is committed only once every event on the page has been handled; a failed commit
    // ends the cycles as a failure.
    if (auto committed = state.commit_policy_cursor(*token, page->cursor); !committed) return committed;
    if (!clock.sleep_for(kPollInterval, stop)) return {};
  }
  return {};
}

void policy_poll_loop(const state::AppState& state, core::Clock& clock, std::stop_token stop) {
  std::chrono::seconds delay{1};
  while (!stop.stop_requested()) {
    // Checks for a token every 2 s until one appears.
    while (!held_token(state)) {
      if (!clock.sleep_for(kTokenWait, stop)) return;
    }
    // A failed first reconcile is only logged; polling goes ahead anyway.
    if (auto reconciled = reconcile_policies(state); !reconciled) {
      log(core::LogLevel::Debug, fmt::format("initial reconcile_policies failed: {}", reconciled.error()));
    }
    auto ended = run_poll_cycles(state, clock, stop);
    if (stop.stop_requested()) return;
    // Ending because the sign-in is gone resets the delay to 1 s.
    if (ended) {
      delay = std::chrono::seconds{1};
      continue;
    }
    log(core::LogLevel::Warn,
        fmt::format("policy poll listener error ({}), reconnecting in {}s", ended.error(), delay.count()));
    if (!clock.sleep_for(delay, stop)) return;
    // The delays run 1, 2, 4, 8, 16, then 30 s, and stay at 30 s until a cycle ends without
    // failing.
    delay = next_reconnect_delay(delay);
  }
}

// Without a token there is nothing to do. A failure is only logged, and the next tick tries again.
void policy_sync_pass(const state::AppState& state) {
  if (!held_token(state)) return;
  if (auto reconciled = reconcile_policies(state); !reconciled) {
    log(core::LogLevel::Debug, fmt::format("reconcile floor: {}", reconciled.error()));
  }
}

}  // namespace ormavel::daemon::policy
