// The subscriber's cloud plans that no local plan is linked to, each with
// whether its key is in the key store or on this computer.
#include <set>

#include "api/error_code.h"
#include "api/router.h"
#include "keys/key_store.h"
#include "ormavel/core/api/endpoints.h"
#include "snapshots/routes.h"

namespace ormavel::daemon::snapshots {

namespace http = core::http;

namespace {

http::ServerResponse cloud_failure(const core::api::ApiError& error) {
  auto [status, body] = api::api_error_response(error);
  return http::ServerResponse::text(status, std::move(body));
}

}  // namespace

http::ServerResponse other_device_sets_handler(const state::AppState& state) {
  auto client = snapshot_api_client(state);
  if (!client) return std::move(client.error());
  auto plans = core::api::list_backup_sets(*client);
  if (!plans) return cloud_failure(plans.error());

  std::set<std::string> linked;
  for (auto& plan : state.backup_sets_copy()) {
    if (plan.remote_backup_set_id) linked.insert(std::move(*plan.remote_backup_set_id));
  }
  std::set<std::string> stored_ids;
  {
    auto keys = keys::read_server_keys(*client);
    if (!keys) return cloud_failure(keys.error());
    for (auto& entry : *keys) stored_ids.insert(std::move(entry.key_id));
  }

  std::vector<OtherDeviceSet> out;
  for (auto& plan : *plans) {
    // A set deleted everywhere stays listed by the service so that no device adopts it; it is nobody's plan.
    if (linked.contains(plan.id) || plan.status == "deleted") continue;
    bool has_key = false;
    if (const auto& key_id = plan.client_master_key_id) {
      has_key = stored_ids.contains(*key_id);
      if (!has_key) {
        auto local = state.load_active_master_key(*key_id);
        if (!local) return http::ServerResponse::text(500, local.error());
        has_key = local->has_value();
      }
    }
    OtherDeviceSet view{std::move(plan.id), std::move(plan.name), std::move(plan.paths), std::string(),
                        std::nullopt,       std::move(plan.last_snapshot_at), has_key};
    if (plan.device) {
      view.device_name = std::move(plan.device->name);
      view.device_platform = std::move(plan.device->platform);
    }
    out.push_back(std::move(view));
  }
  return api::json_response(200, out);
}

}  // namespace ormavel::daemon::snapshots
