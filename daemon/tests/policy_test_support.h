// An in-process simulator with an organisation's signed-in device, and a
// shared state signed in to it, for the organisation-policy tests.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cloud_test_support.h"
#include "ormavel/cloudsim/cloud_sim.h"
#include "state_test_support.h"
#include "store/backup_sets.h"

namespace ormavel::daemon::policy::testing {

// Each test gets its own simulator with an organisation account and a signed-in device. It also
// gets an app state signed in to that organisation's profile with the same tokens, so the state
// and the helpers' direct model calls act as one device.
class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloudsim::SimOptions options;
    // Simulator threads run this hook, and the lock pairs with hook_mutex_ so that a test can swap
    // on_request_ while requests arrive. An empty on_request_ is skipped.
    options.on_request = [this](std::string_view method, std::string_view path) {
      std::lock_guard lock(hook_mutex_);
      if (on_request_) on_request_(method, path);
    };
    auto sim = cloudsim::CloudSim::start(std::move(options));
    // A failed start ends SetUp with the simulator's error, and gtest then skips the test body.
    ASSERT_TRUE(sim) << sim.error();
    sim_ = std::move(*sim);
    org_id_ = sim_->add_account({.type = "organization", .name = "Acme"}, "it@acme.test").subscriber_id;
    const auto tokens = state::testing::sign_in_device(*sim_);
    ASSERT_FALSE(tokens.access_token.empty());
    access_ = tokens.access_token;
    device_id_ = tokens.device_id;

    fx_.config.server.api_url = sim_->api_url();
    state_.emplace(fx_.state());
    profile_ = store::profile_dir_name("organization", org_id_);
    state::testing::sign_in(*state_, profile_);
    auto& f = state_->fields();
    // The state holds the device's own tokens, so it acts as the device that remote_set creates
    // sets for.
    f.access_token_cell->set(access_);
    f.refresh_token_cell->set(tokens.refresh_token);
    f.device_id.set(device_id_);
  }

  // A policy of the organisation with one mandatory rule for every platform.
  core::api::OrgPolicy policy(std::string id, std::uint32_t version = 1, std::string path = "C:\\Data") const {
    core::api::OrgPolicy p;
    p.id = std::move(id);
    p.organization_id = org_id_;
    p.name = "Policy " + p.id;
    p.version = version;
    p.rules = {{std::move(path), true, true, core::api::PolicyPlatform::Any}};
    return p;
  }
  // ASSERT_TRUE inside a void helper stops only this call, so the calling test keeps running after
  // a failed put.
  void put(const core::api::OrgPolicy& p) { ASSERT_TRUE(sim_->model().put_org_policy(p)); }
  // A cloud set of this device; its id.
  std::string remote_set(const std::string& name) {
    core::api::CreateRemoteBackupSet set;
    set.device_id = device_id_;
    set.name = name;
    set.schedule.mode = "interval";
    set.encryption.client_master_key_id = std::string(32, 'a');
    auto created = sim_->model().create_backup_set(access_, set);
    // This is EXPECT rather than ASSERT because the helper returns a value; on failure the id is
    // empty.
    EXPECT_TRUE(created);
    return created ? created->id : std::string();
  }
  // plans() is the state's list in memory, while saved() is what the profile holds on disk, and it
  // is empty after a recorded load failure.
  std::vector<store::BackupSetData> plans() const { return state_->backup_sets_copy(); }
  std::vector<store::BackupSetData> saved() const {
    auto loaded = store::load_backup_sets(fx_.config, profile_);
    EXPECT_TRUE(loaded);
    return loaded.value_or(std::vector<store::BackupSetData>{});
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& p : plans()) out.push_back(p.id);
    return out;
  }

  // Called on the simulator's threads for every request; outlives the simulator.
  std::mutex hook_mutex_;
  std::function<void(std::string_view method, std::string_view path)> on_request_;
  state::testing::StateFixture fx_;
  // Declared after hook_mutex_ and on_request_, so it is destroyed before them, and state_ is
  // destroyed before it.
  std::unique_ptr<cloudsim::CloudSim> sim_;
  std::string org_id_;
  std::string access_;
  std::string device_id_;
  std::string profile_;
  std::optional<state::AppState> state_;
};

}  // namespace ormavel::daemon::policy::testing
