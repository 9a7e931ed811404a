// Helpers of the shared-state tests: a data directory with an in-memory
// secure store, a state built on them, and a recorder of announced changes.
#pragma once

#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "state/app_state.h"
#include "store/layout.h"
#include "store_test_support.h"

namespace ormavel::daemon::state::testing {

namespace fs = std::filesystem;
using store::testing::read_file;
using store::testing::tree;

class ChangeRecorder {
 public:
  explicit ChangeRecorder(const AppState& state) {
    state.subscribe_changes([this](StateChange c) {
      std::lock_guard lock(mutex_);
      changes_.push_back(c);
    });
  }
  std::vector<StateChange> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(changes_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<StateChange> changes_;
};

struct StateFixture {
  TestDir tmp;
  core::config::Config config;
  std::shared_ptr<store::testing::MemorySecrets> secure = std::make_shared<store::testing::MemorySecrets>();
  core::ManualClock clock;
  // When set, the state's writer of the profile activation's files.
  store::StoreFileWriter write_store_file;

  StateFixture() {
    unset_env_var("ORMAVEL_DATA_DIR");
    config.daemon.data_dir = tmp.path() / "data";
    fs::create_directories(data());
  }
  fs::path data() const { return tmp.path() / "data"; }
  fs::path profile(const std::string& key) const { return data() / "subscribers" / key; }

  StateOptions options() {
    StateOptions o;
    o.open_secure_store = [s = secure] { return s; };
    o.clock = &clock;
    if (write_store_file) o.write_store_file = write_store_file;
    return o;
  }
  std::expected<AppState, StateError> load() { return AppState::create(config, options()); }
  // A state that failed to load fails the test and ends it: ASSERT cannot
  // return from a function with a value, so the throw stops the test body.
  AppState state() {
    auto s = load();
    [&] { ASSERT_TRUE(s) << s.error().message(); }();
    if (!s) throw std::runtime_error("the shared state did not load");
    return std::move(*s);
  }
};

// A profile key as the store names it.
inline std::string user_profile(const std::string& id = "u1") { return store::profile_dir_name("user", id); }

// Puts `state` into the signed-in, verified state of profile `key`.
inline void sign_in(const AppState& state, const std::string& key) {
  state.fields().authenticated.set(true);
  state.fields().verified = true;
  store::set_active_profile_dir(state.fields().cells, key);
  state.set_token_profile(key);
}

}  // namespace ormavel::daemon::state::testing
