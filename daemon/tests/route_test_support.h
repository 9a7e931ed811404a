// The full local API router over a real shared state that is signed in to an
// in-process cloud simulator, driven without a socket.
#pragma once

#include <optional>
#include <string>

#include "api/handlers/handlers.h"
#include "api_test_support.h"
#include "cloud_test_support.h"
#include "snapshots/local_store.h"

namespace ormavel::daemon::state::testing {

struct RouteFixture {
  StateFixture fx;
  Cloud cloud;
  std::optional<AppState> app;
  std::shared_ptr<api::ApiRouter> router;
  const std::string profile = user_profile();

  // `with_tokens` false: verified with a profile, but no sign-in tokens.
  explicit RouteFixture(bool with_tokens = true) {
    if (cloud.sim) fx.config.server.api_url = cloud.sim->api_url();
    app = fx.state();
    router = api::build_router({api_test::kToken, &app->fields().update_installing}, api::handlers::route_handlers(*app));
    if (with_tokens) {
      sign_in_to(*app, cloud, profile);
    } else {
      sign_in(*app, profile);
    }
  }

  core::http::ServerResponse call(std::string method, std::string target,
                                  std::optional<std::string> body = std::nullopt) {
    std::vector<core::http::Header> headers = {api_test::token_header()};
    if (body) headers.push_back(api_test::json_type());
    return api_test::serve(*router,
                           api_test::request(std::move(method), std::move(target), std::move(headers), body.value_or("")));
  }

  fs::path snapshots() const { return fx.profile(profile) / "snapshots"; }
  // A local restore point with its meta.json; its folder.
  fs::path add_local(const std::string& plan, const std::string& id, const std::string& created_at,
                     const std::string& plan_name = "Local plan") {
    const fs::path dir = snapshots() / plan / id;
    fs::create_directories(dir);
    store::SnapshotMetadata meta{id, plan, plan_name, created_at, 10, 2, "complete", {{"Docs", "/home/me/Docs"}}};
    EXPECT_TRUE(snapshots::write_snapshot_metadata(dir, meta));
    return dir;
  }
  void set_plans(std::vector<BackupSetData> plans) const { app->fields().backup_sets.set(std::move(plans)); }
};

inline BackupSetData local_plan(std::string id, std::optional<std::string> remote, std::string name = "Local plan") {
  BackupSetData plan;
  plan.id = std::move(id);
  plan.name = std::move(name);
  plan.remote_backup_set_id = std::move(remote);
  plan.status = "idle";
  return plan;
}

}  // namespace ormavel::daemon::state::testing
