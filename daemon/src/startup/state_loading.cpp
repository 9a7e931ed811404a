/*
 * Builds the router's gate input from configuration alone: the data directory's local API token,
 * paired with an update flag that is always false.
 */
#include "startup/state_loading.h"

#include <atomic>

#include "ormavel/core/auth/local_api_token.h"
#include "ormavel/core/config/loading.h"

namespace ormavel::daemon::startup {

std::expected<api::GateState, std::string> load_daemon_state(const core::config::Config& config) {
  // This is a function-local static, so the pointer handed out stays valid after the call returns.
  static const std::atomic<bool> update_installing{false};
  auto dir = core::config::data_dir(config);
  if (!dir) return std::unexpected(dir.error().message());
  auto token = core::auth::ensure_local_api_token(*dir);
  if (!token) return std::unexpected(token.error().message());
  return api::GateState{std::move(*token), &update_installing};
}

}  // namespace ormavel::daemon::startup
