// A real shared state behind the full local API router with the registered
// handlers, driven without a socket.
#pragma once

#include <memory>
#include <string>

#include "api/handlers/handlers.h"
#include "api_test_support.h"
#include "state_test_support.h"

namespace api_test {

struct HandlerFixture : ormavel::daemon::state::testing::StateFixture {
  ormavel::daemon::state::AppState app = state();
  std::shared_ptr<ormavel::daemon::api::ApiRouter> router = ormavel::daemon::api::build_router(
      {kToken, &app.fields().update_installing}, ormavel::daemon::api::handlers::route_handlers(app));

  // A request with the UI token; a body goes as application/json.
  http::ServerResponse call(std::string method, std::string target, std::optional<std::string> body = std::nullopt) {
    std::vector<http::Header> headers = {token_header()};
    if (body) headers.push_back(json_type());
    return serve(*router, request(std::move(method), std::move(target), std::move(headers), body.value_or("")));
  }
};

}  // namespace api_test
