// The local API router over a real shared state whose cloud is a running
// simulator: the device sign-in, profile and sync tests drive the daemon
// through its routes and the simulator through its model.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/handlers/handlers.h"
#include "api_test_support.h"
#include "ormavel/cloudsim/cloud_sim.h"
#include "ormavel/core/json/value.h"
#include "state_test_support.h"
#include "store/profile_secrets.h"

namespace auth_test {

namespace json = ormavel::core::json;
using namespace ormavel::daemon;
using api_test::http::ServerResponse;

// A fault on every call of the route; a dropped connection is otherwise
// retried by the transport, on a fresh one, and then served.
inline ormavel::cloudsim::ScriptedFault every(ormavel::cloudsim::ScriptedFault fault) {
  fault.times = 0;
  return fault;
}

struct SignIn {
  std::string device_code;
  std::string user_code;
};

struct SimFixture : state::testing::StateFixture {
  std::unique_ptr<ormavel::cloudsim::CloudSim> sim;
  std::optional<state::AppState> app;
  std::shared_ptr<api::ApiRouter> router;

  SimFixture() {
    auto started = ormavel::cloudsim::CloudSim::start();
    if (!started) {
      ADD_FAILURE() << started.error();
      return;
    }
    sim = std::move(*started);
    config.server.api_url = sim->api_url();
  }
  // Builds the state and the router; tests may change the configuration first.
  void build() {
    app.emplace(state());
    app->fields().api_port.set(18765);
    router = api::build_router({api_test::kToken, &app->fields().update_installing},
                               api::handlers::route_handlers(*app));
  }

  ServerResponse call(std::string method, std::string target, std::optional<std::string> body = std::nullopt) {
    std::vector<api_test::http::Header> headers = {api_test::token_header()};
    if (body) headers.push_back(api_test::json_type());
    return api_test::serve(*router,
                           api_test::request(std::move(method), std::move(target), std::move(headers), body.value_or("")));
  }
  static json::Value parsed(const ServerResponse& response) {
    auto value = json::parse(response.body);
    EXPECT_TRUE(value) << response.body;
    return value.value_or(json::Value());
  }
  static std::string text_of(const json::Value& value, std::string_view key) {
    const json::Value* found = value.find(key);
    return found && found->string() ? *found->string() : std::string();
  }

  static bool flag(const json::Value& value, std::string_view key) {
    const json::Value* found = value.find(key);
    const bool* b = found ? std::get_if<bool>(&found->data) : nullptr;
    return b && *b;
  }
  static std::uint64_t number(const json::Value& value, std::string_view key) {
    const json::Value* found = value.find(key);
    const std::uint64_t* n = found ? std::get_if<std::uint64_t>(&found->data) : nullptr;
    return n ? *n : 0;
  }

  SignIn start(bool add_profile = false) {
    auto answer = call("POST", "/api/auth/start", add_profile ? R"({"add_profile":true})" : "{}");
    EXPECT_EQ(answer.status, 200u) << answer.body;
    const json::Value body = parsed(answer);
    return {text_of(body, "device_code"), text_of(body, "user_code")};
  }
  json::Value poll(const std::string& device_code) {
    auto answer = call("POST", "/api/auth/poll", R"({"device_code":")" + device_code + R"("})");
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return parsed(answer);
  }
  std::string poll_status(const std::string& device_code) { return text_of(poll(device_code), "status"); }

  // A whole sign-in of the simulator's own account; returns its profile key.
  std::string sign_in_account() {
    const SignIn flow = start();
    EXPECT_TRUE(sim->approve_device(flow.user_code));
    EXPECT_EQ(poll_status(flow.device_code), "approved");
    return app->active_profile_dir().value_or("");
  }
  // A second subscriber with one user, signed in through add_profile.
  std::string sign_in_other(const std::string& type = "organization", const std::string& name = "Acme") {
    auto& model = sim->model();
    const std::string subscriber = model.add_subscriber({type, name, 5000});
    const std::string user = model.add_user("b@example.com", "Bea", subscriber);
    const SignIn flow = start(true);
    EXPECT_TRUE(model.approve_device(flow.user_code, user));
    EXPECT_EQ(poll_status(flow.device_code), "approved");
    return store::profile_dir_name(type, subscriber);
  }

  std::optional<store::TokenPair> stored_tokens(const std::string& profile) {
    auto loaded = store::load_profile_tokens(*secure, profile);
    EXPECT_TRUE(loaded);
    return loaded.value_or(std::nullopt);
  }
};

}  // namespace auth_test
