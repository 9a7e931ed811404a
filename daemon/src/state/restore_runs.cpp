// Entry points of a restore run.
#include "state/app_state.h"

namespace ormavel::daemon::state {

void AppState::set_operation_totals(std::uint64_t files_total, std::uint64_t bytes_total) const {
  std::unique_lock slot(fields_->current_operation.mutex);
  auto& status = fields_->current_operation.value;
  if (!status) return;
  status->files_total = files_total;
  status->bytes_total = bytes_total;
}

}  // namespace ormavel::daemon::state
