// The operation status of a running restore, rebuilt from its counters after
// every chunk and every file: progress, speed and remaining time follow bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ormavel/core/clock.h"
#include "state/app_state.h"

namespace ormavel::daemon::restore {

struct RestoreCounters {
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::uint64_t bytes_done = 0;  // callers pass the smaller of the counter and the total
  std::uint64_t bytes_total = 0;
};

// The status for `counters` after `elapsed` (at least 1 ms counts).
state::OperationStatus restore_progress_status(const std::optional<std::string>& plan_name, std::string current_file,
                                               core::Clock::Duration elapsed, const RestoreCounters& counters);

// Stores the status as the current operation (set_current_operation).
void update_restore_progress(const state::AppState& state, const std::optional<std::string>& plan_name,
                             std::string current_file, core::Clock::SteadyTime started, core::Clock::SteadyTime now,
                             const RestoreCounters& counters);

}  // namespace ormavel::daemon::restore
