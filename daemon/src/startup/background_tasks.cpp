#include "startup/background_tasks.h"

#include <chrono>
#include <string>

#include "ormavel/core/log/log.h"

namespace ormavel::daemon::startup {

using core::Clock;
using namespace std::chrono_literals;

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
          if (tick > now && !clock.sleep_for(tick - now, stop)) break;
        }
        core::log::trace("ormavel_daemon", "{} stopped", name);
      }) {}

namespace {

// Seams for the passes that later subsystems provide.
void auth_sync_tick(std::stop_token) { core::log::trace("ormavel_daemon", "auth_sync_tick pass"); }
void run_scheduler(std::stop_token) { core::log::trace("ormavel_daemon", "run_scheduler pass"); }
void run_queue_tick(std::stop_token) { core::log::trace("ormavel_daemon", "run_queue_tick pass"); }
void policy_poll_loop(std::stop_token) { core::log::trace("ormavel_daemon", "policy_poll_loop pass"); }
void policy_sync_tick(std::stop_token) { core::log::trace("ormavel_daemon", "policy_sync_tick pass"); }

}  // namespace

BackgroundTasks::BackgroundTasks(Clock& clock) {
  struct Spec {
    std::string_view name;
    Clock::Duration period;
    void (*pass)(std::stop_token);
  };
  const Spec specs[] = {
      {"auth_sync_tick", 300s, auth_sync_tick},   {"run_scheduler", 30s, run_scheduler},
      {"run_queue_tick", 2s, run_queue_tick},     {"policy_poll_loop", 2s, policy_poll_loop},
      {"policy_sync_tick", 1800s, policy_sync_tick},
  };
  for (const Spec& spec : specs) tasks_.push_back(std::make_unique<PeriodicTask>(spec.name, spec.period, clock, spec.pass));
}

void BackgroundTasks::stop() {
  for (auto& task : tasks_) task->request_stop();
  for (auto& task : tasks_) task->join();
}

}  // namespace ormavel::daemon::startup
