/*
 * Runs each background pass on its own thread. PeriodicTask's loop calls the pass, asks next_tick
 * for the following nominal time measured from the loop's first tick, and sleeps on the Clock
 * until that time or until its stop token fires. BackgroundTasks builds the five tasks from one
 * table, and each lambda captures its own copy of the state.
 */
#include "startup/background_tasks.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "auth/sync.h"
#include "policy/poll.h"
#include "plans/schedule.h"
#include "ormavel/core/log/log.h"

namespace ormavel::daemon::startup {

using core::Clock;
using namespace std::chrono_literals;

// Example: with first at 0 s and a 30 s period, a pass after the tick at 30 s ends at 95 s. Then
// 60 s is already past, so the result is 0 + (95 / 30) * 30 = 90 s, which is due at once. The pass
// after that one gets 120 s.
Clock::SteadyTime next_tick(Clock::SteadyTime first, Clock::Duration period, Clock::SteadyTime tick,
                            Clock::SteadyTime now) {
  if (tick + period > now) return tick + period;
  return first + ((now - first) / period) * period;
}

PeriodicTask::PeriodicTask(std::string_view name, Clock::Duration period, Clock& clock, TaskPass pass)
    : thread_([name = std::string(name), period, &clock, pass = std::move(pass)](std::stop_token stop) {
        const Clock::SteadyTime first = clock.steady_now();
        Clock::SteadyTime tick = first;
        while (!stop.stop_requested()) {
          pass(stop);
          tick = next_tick(first, period, tick, clock.steady_now());
          Clock::SteadyTime now = clock.steady_now();
          // The loop sleeps only when the tick still lies ahead. When sleep_for returns false, the
          // loop ends without another pass.
          if (tick > now && !clock.sleep_for(tick - now, stop)) break;
        }
        core::log::trace("ormavel_daemon", "{} stopped", name);
      }) {}

TaskPass skip_first_pass(TaskPass pass) {
  // The flag lives behind a shared_ptr, so every copy of the returned function shares one first
  // tick. The table's copy and the copy handed to PeriodicTask therefore skip only once between
  // them.
  return [pass = std::move(pass), first = std::make_shared<bool>(true)](std::stop_token stop) {
    if (!std::exchange(*first, false)) pass(stop);
  };
}

void auth_sync_pass(const state::AppState& state) {
  if (state.holds_tokens()) auth::refresh_auth_state(state);
}

BackgroundTasks::BackgroundTasks(const state::AppState& state, Clock& clock) {
  struct TaskEntry {
    std::string_view name;
    Clock::Duration period;
    TaskPass pass;
  };
  const TaskEntry entries[] = {
      {"auth_sync_tick", 300s, [state](std::stop_token) { auth_sync_pass(state); }},
      {"run_scheduler", 30s, [state](std::stop_token) { plans::scheduler_pass(state, platform::local_time_zone().get(), plans::backup_run_task); }},
      {"run_queue_tick", 2s, [state](std::stop_token) { plans::run_queue_pass(state, plans::backup_run_task); }},
      // The loop keeps its own times; the task only restarts it should it return.
      {"policy_poll_loop", 2s, [state, &clock](std::stop_token stop) { policy::policy_poll_loop(state, clock, stop); }},
      // The first reconcile comes one period after start-up.
      {"policy_sync_tick", policy::kPolicySyncPeriod,
       skip_first_pass([state](std::stop_token) { policy::policy_sync_pass(state); })},
  };
  // The table is const, so each entry's pass is copied into its task rather than moved.
  for (const TaskEntry& entry : entries) {
    tasks_.push_back(std::make_unique<PeriodicTask>(entry.name, entry.period, clock, entry.pass));
  }
}

// All stops are requested before any join, so the threads wind down side by side. The wait is
// bounded by the slowest pass, not by the sum of all passes.
void BackgroundTasks::stop() {
  for (auto& task : tasks_) task->request_stop();
  for (auto& task : tasks_) task->join();
}

}  // namespace ormavel::daemon::startup
