#include "commands/daemon_state.h"

#include <mutex>

namespace ormavel::ui {

core::http::Client make_daemon_client() {
  core::http::ClientOptions options;
  options.timeout = kDaemonRequestTimeout;
  return core::http::Client(options);
}

DaemonState::DaemonState(std::string api_base, std::string token, core::http::Client client)
    : api_base(std::move(api_base)), token(std::move(token)), client(std::move(client)) {}

std::optional<std::string> DaemonState::active_base() const {
  std::shared_lock lock(mutex_);
  return active_base_;
}

void DaemonState::set_active_base(std::optional<std::string> base) {
  std::unique_lock lock(mutex_);
  active_base_ = std::move(base);
}

}  // namespace ormavel::ui
