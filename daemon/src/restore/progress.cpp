/*
 * Derives a restore's OperationStatus from its counters and elapsed time, and
 * update_restore_progress stores that status as the current operation. Speed, remaining time and
 * percentage all follow bytes, not files.
 */
#include "restore/progress.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ormavel::daemon::restore {

state::OperationStatus restore_progress_status(const std::optional<std::string>& plan_name, std::string current_file,
                                               core::Clock::Duration elapsed, const RestoreCounters& counters) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  float seconds = static_cast<float>(whole.count()) + static_cast<float>((elapsed - whole).count()) / 1e9f;
  // A floor of 1 ms keeps the rate finite at the very start of a run.
  seconds = std::max(seconds, 0.001f);
  const float done = static_cast<float>(counters.bytes_done);
  const float total = static_cast<float>(counters.bytes_total);
  const float rate = done / seconds;

  state::OperationStatus status;
  status.operation_type = "restore";
  status.backup_set_name = plan_name;
  status.current_file = std::move(current_file);
  status.files_processed = counters.files_done;
  status.files_total = counters.files_total;
  status.bytes_processed = counters.bytes_done;
  status.bytes_total = counters.bytes_total;
  // A remaining time is set only while some but not all bytes are done; 25 MB of 100 MB after 5 s
  // gives a rate of 5e6 B/s, ceil(75e6 / 5e6) = 15 s, speed 5 and progress 25.
  if (counters.bytes_done != 0 && counters.bytes_done < counters.bytes_total) {
    const float remaining = std::ceil((total - done) / rate);
    // Written as !(remaining > 0) so a NaN result also maps to 0.
    if (!(remaining > 0)) {
      status.eta_seconds = 0;
    } else if (remaining >= 18446744073709551616.0f) {
      status.eta_seconds = std::numeric_limits<std::uint64_t>::max();
    } else {
      status.eta_seconds = static_cast<std::uint64_t>(remaining);
    }
  }
  const float speed = rate / 1'000'000.0f;
  status.speed_mbps = speed > 0 ? speed : 0;
  // A restore with no bytes, such as folders only, reports 100 percent.
  status.progress = counters.bytes_total == 0 ? 100.0f : std::clamp(done / total * 100.0f, 0.0f, 100.0f);
  return status;
}

void update_restore_progress(const state::AppState& state, const std::optional<std::string>& plan_name,
                             std::string current_file, core::Clock::SteadyTime started, core::Clock::SteadyTime now,
                             const RestoreCounters& counters) {
  state.set_current_operation(restore_progress_status(plan_name, std::move(current_file), now - started, counters));
}

}  // namespace ormavel::daemon::restore
