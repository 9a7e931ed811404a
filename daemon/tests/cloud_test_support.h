// An in-process cloud simulator with one signed-in device of its account,
// and the steps that put keys, plans and restore points into it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ormavel/cloudsim/cloud_sim.h"
#include "ormavel/core/crypto/key.h"
#include "ormavel/core/crypto/keys.h"
#include "ormavel/core/encoding.h"
#include "state_test_support.h"

namespace ormavel::daemon::state::testing {

inline MasterKey key_of(std::uint8_t byte) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(byte);
  return MasterKey(bytes);
}

inline std::string b64(const MasterKey& k) { return core::base64_encode(k.bytes()); }

struct DeviceTokens {
  std::string device_id;
  std::string access_token;
  std::string refresh_token;
};

// A device signed in through the simulator's device flow as its newest
// account; empty texts, with the failure reported, when that fails.
inline DeviceTokens sign_in_device(cloudsim::CloudSim& sim) {
  auto& model = sim.model();
  auto device = model.start_device_auth({"PC", "windows", "1.0", "fp"});
  if (!device || !sim.approve_device(device->user_code)) {
    ADD_FAILURE() << "the simulator did not approve the device";
    return {};
  }
  auto answer = model.poll_device_auth({device->device_code});
  if (!answer) {
    ADD_FAILURE() << "the simulator gave no tokens";
    return {};
  }
  return {answer->device_id.value_or(""), answer->access_token.value_or(""), answer->refresh_token.value_or("")};
}

struct Cloud {
  std::unique_ptr<cloudsim::CloudSim> sim;
  std::string device_id;
  std::string access_token;
  std::string refresh_token;

  explicit Cloud(cloudsim::SimOptions options = {}) {
    auto started = cloudsim::CloudSim::start(std::move(options));
    if (!started) {
      ADD_FAILURE() << started.error();
      return;
    }
    sim = std::move(*started);
    auto tokens = sign_in_device(*sim);
    device_id = std::move(tokens.device_id);
    access_token = std::move(tokens.access_token);
    refresh_token = std::move(tokens.refresh_token);
  }

  void deposit(const MasterKey& key) {
    EXPECT_TRUE(sim->model().put_key(access_token, core::crypto::cmk_id(key), {b64(key)}));
  }
  // A plan under `key_id`; its cloud id.
  std::string add_set(const std::string& key_id, std::string name = "Documents") {
    core::api::CreateRemoteBackupSet set;
    set.device_id = device_id;
    set.name = std::move(name);
    set.paths = {"C:\\Users\\me\\Documents"};
    set.schedule.mode = "interval";
    set.encryption.client_master_key_id = key_id;
    auto created = sim->model().create_backup_set(access_token, set);
    EXPECT_TRUE(created);
    return created ? created->id : std::string();
  }
  // A completed restore point of plan `set_id` that started and ended at `at`; its id.
  std::string add_restore_point(const std::string& set_id, const std::string& at, const std::string& local_id) {
    auto& model = sim->model();
    auto point = model.create_restore_point(access_token, set_id, {local_id, at, "full", {}});
    EXPECT_TRUE(point);
    if (!point) return {};
    EXPECT_TRUE(model.register_manifest(access_token, point->id, {}));
    EXPECT_TRUE(model.finish_restore_point(access_token, point->id, {"completed", at, {}, {}}));
    return point->id;
  }
  // A plan under `key_id`; with `finished_at`, it has a completed restore point ending then.
  void add_plan(const std::string& key_id, std::optional<std::string> finished_at) {
    const std::string id = add_set(key_id);
    if (finished_at) add_restore_point(id, *finished_at, "local-" + id);
  }
  // The deposited keys in the order the key store answers them.
  std::vector<MasterKey> stored_keys() const {
    std::vector<MasterKey> keys;
    const auto listed = sim->model().list_keys(access_token);
    EXPECT_TRUE(listed);
    for (const auto& entry : listed.value_or(std::vector<core::api::Entry>{})) {
      keys.push_back(*MasterKey::from_bytes(*core::base64_decode(entry.key)));
    }
    return keys;
  }
  // The requests received, as "METHOD target", each deposit as just "PUT".
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (const auto& r : sim->requests()) out.push_back(r.method == "PUT" ? "PUT" : r.method + " " + r.target);
    return out;
  }
};

// Signs `state` in to the cloud's device with its tokens.
inline void sign_in_to(const AppState& state, const Cloud& cloud, const std::string& profile) {
  sign_in(state, profile);
  state.fields().access_token_cell->set(cloud.access_token);
  state.fields().refresh_token_cell->set(cloud.refresh_token);
}

}  // namespace ormavel::daemon::state::testing
