// The daemon's periodic background tasks, each a loop on its own thread that
// waits on the Clock with its stop token between passes.
//
// A loop runs its first pass at once and then one pass per period counted
// from the first. A pass that overruns a tick makes the next pass start at
// once; the one after falls on the next multiple of the period after that
// moment, so missed ticks are skipped, never made up in a burst.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "ormavel/core/clock.h"
#include "state/app_state.h"

namespace ormavel::daemon::startup {

using TaskPass = std::function<void(std::stop_token)>;

// The nominal time of the tick after the one at `tick`, given the loop's first
// tick and the moment the pass ended: `tick + period` when that is still ahead
// of `now`, else the latest multiple of the period not after `now` (which is
// due at once).
core::Clock::SteadyTime next_tick(core::Clock::SteadyTime first, core::Clock::Duration period,
                                  core::Clock::SteadyTime tick, core::Clock::SteadyTime now);

// One periodic loop. Stopping requests the stop and joins; a pass in progress
// is waited for, so a pass must watch its stop token when it can take long.
class PeriodicTask {
 public:
  PeriodicTask(std::string_view name, core::Clock::Duration period, core::Clock& clock, TaskPass pass);
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;
  ~PeriodicTask() = default;  // the jthread requests stop and joins

  void request_stop() { thread_.request_stop(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::jthread thread_;
};

// The five tasks of a running daemon, started in this order: `auth_sync_tick`
// (300 s), `run_scheduler` (30 s), `run_queue_tick` (2 s), `policy_poll_loop`
// (2 s while it waits for a token) and `policy_sync_tick` (1800 s), each with
// its own copy of the state. `run_scheduler` and `run_queue_tick` run the
// passes of plans/schedule.h, the two policy tasks those of policy/poll.h.
// One pass of `auth_sync_tick`: runs the auth-state sync when either token
// cell holds a value (each cell's lock released before the next is read);
// the sync's outcome is ignored.
void auth_sync_pass(const state::AppState& state);

// `pass` for every tick but the first, which the returned pass consumes.
TaskPass skip_first_pass(TaskPass pass);

class BackgroundTasks {
 public:
  BackgroundTasks(const state::AppState& state, core::Clock& clock);
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;
  ~BackgroundTasks() { stop(); }

  // Asks every task to stop, then waits for each. Idempotent.
  void stop();

 private:
  std::vector<std::unique_ptr<PeriodicTask>> tasks_;
};

}  // namespace ormavel::daemon::startup
