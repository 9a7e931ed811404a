// Makes sure the service's key store holds every client master key that the
// subscriber's plans are encrypted with, as far as this computer has them,
// and the key held in memory. Called by the auth-state sync while the
// state's escrow flag is clear. Holds the key lock for its whole run; writes
// nothing locally; logs nothing.
#pragma once

#include <expected>
#include <string>

#include "state/app_state.h"

namespace ormavel::daemon::keys {

// The first failure's text; keys after a failed store are not sent.
std::expected<void, std::string> escrow_master_key(const state::AppState& state);

}  // namespace ormavel::daemon::keys
