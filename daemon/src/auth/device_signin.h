// The device-code sign-in: the start asks the service for a device code and
// keeps it as the pending sign-in, each poll asks the service once whether the
// user confirmed it and, on approval, installs the token pair and runs one
// auth-state sync; the cancel drops the pending sign-in. Any number of polls
// may run at once; starts run one after another under auth_sync_lock.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "auth/device_identity.h"
#include "auth/records.h"
#include "state/app_state.h"

namespace ormavel::daemon::auth {

struct StartFailure {
  std::uint16_t status = 500;
  std::string message;

  // The error record the route answers with: the message in `user_code`.
  AuthStartResponse record() const;
};

// Takes auth_sync_lock for the whole start.
std::expected<AuthStartResponse, StartFailure> start_device_auth(const state::AppState& state, bool add_profile,
                                                                 const MachineIdentity& identity = MachineIdentity::system());

// Never fails: every outcome is an answer. The access token is never
// written into the answer.
AuthPollResponse poll_device_auth(const state::AppState& state, const std::string& device_code);

// The answer for a refused service answer (status outside 2xx) and its body.
AuthPollResponse poll_error_response(std::uint16_t status, std::string_view body);

// The seconds of a service's expires_in: truncated, 0 for negative values and
// non-numbers, the largest u64 for anything above it.
std::uint64_t whole_seconds(double expires_in);

// `now` plus `seconds`, saturating at the clock's last instant.
core::Clock::SteadyTime deadline_after(core::Clock::SteadyTime now, std::uint64_t seconds);

}  // namespace ormavel::daemon::auth
