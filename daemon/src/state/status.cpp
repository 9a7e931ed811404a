// The one read of the state behind the status record.
#include <shared_mutex>

#include "state/app_state.h"

namespace ormavel::daemon::state {

namespace {

// The greatest text by byte order; texts of one fixed-width time format
// compare as their times do.
std::optional<std::string> newest_last_backup(const std::vector<BackupSetData>& plans) {
  std::optional<std::string> newest;
  for (const auto& plan : plans) {
    if (!plan.last_backup) continue;
    if (!newest || !(*newest > *plan.last_backup)) newest = plan.last_backup;
  }
  return newest;
}

}  // namespace

StatusSnapshot AppState::status_snapshot() const {
  StateFields& f = *fields_;
  StatusSnapshot out;
  out.authenticated = f.authenticated.get();
  {
    // Held while the rest is read, so the summary's fields belong together.
    std::shared_lock summary(f.account_summary.mutex);
    out.account_summary = f.account_summary.value;
    out.current_operation = f.current_operation.get();
    out.access_token_held = f.access_token_cell->get().has_value();
    out.refresh_token_held = f.refresh_token_cell->get().has_value();
    {
      std::shared_lock plans(f.backup_sets.mutex);
      out.last_backup = newest_last_backup(f.backup_sets.value);
    }
    out.reauth_required = f.reauth_required.load();
    out.state_error = state_error();
  }
  return out;
}

}  // namespace ormavel::daemon::state
