// The operation gate, the current-operation slot and the deferred
// credentials persistence after an operation.
#include <algorithm>
#include <cmath>
#include <thread>

#include "ormavel/core/log_seam.h"
#include "state/app_state.h"

namespace ormavel::daemon::state {

namespace {

// A progress record from a computation gone wrong (a division by zero time or
// bytes) must not reach the status answer as a value its readers cannot take.
OperationStatus sanitized(OperationStatus status) {
  // NaN becomes 0 and any other value is clamped to 0 through 100, so 140.5 becomes 100 and -3
  // becomes 0. A speed that is infinite, NaN or negative becomes 0.
  status.progress = std::isnan(status.progress) ? 0.0f : std::clamp(status.progress, 0.0f, 100.0f);
  if (!std::isfinite(status.speed_mbps) || status.speed_mbps < 0) status.speed_mbps = 0;
  return status;
}

}  // namespace

TransitionGuard AppState::lock_transitions() const { return TransitionGuard(*fields_); }

// Takes the transition lock itself. Callers that already hold it use begin_operation_while_locked.
std::expected<void, OperationGateError> AppState::begin_operation(OperationStatus status) const {
  auto transition = lock_transitions();
  return begin_operation_while_locked(std::move(status));
}

std::expected<void, OperationGateError> AppState::begin_operation_while_locked(OperationStatus status) const {
  StateFields& f = *fields_;
  require_held(LockRank::Transition);
  // The checks run in order: update install, authentication, verification, active profile, then
  // the slot. The first failure is returned and nothing changes.
  if (f.update_installing.load()) return std::unexpected(OperationGateError::UpdateInstalling);
  if (!f.authenticated.get()) return std::unexpected(OperationGateError::SignInRequired);
  if (!f.verified.load()) return std::unexpected(OperationGateError::SignInRequired);
  if (!active_profile_dir()) return std::unexpected(OperationGateError::SignInRequired);
  {
    std::unique_lock slot(f.current_operation.mutex);
    if (f.current_operation.value) return std::unexpected(OperationGateError::Busy);
    // A cancel left over from an earlier operation is cleared only when the new operation claims
    // the slot, under the slot lock.
    f.cancel_requested.exchange(false);
    f.current_operation.value = sanitized(std::move(status));
  }
  // The change is announced after the slot lock is released.
  announce(StateChange::Status);
  return {};
}

void AppState::set_current_operation(std::optional<OperationStatus> status) const {
  StateFields& f = *fields_;
  {
    std::unique_lock slot(f.current_operation.mutex);
    // Clearing the slot also clears a pending cancel. A plain progress update keeps the cancel.
    if (!status) f.cancel_requested.exchange(false);
    if (status) status = sanitized(std::move(*status));
    f.current_operation.value = std::move(status);
  }
  announce(StateChange::Status);
}

std::optional<OperationStatus> AppState::current_operation() const { return fields_->current_operation.get(); }

void AppState::end_operation(std::function<void()> after) const {
  // The profile is read before the slot clears. The later save is then skipped if the profile has
  // changed in between, which keeps one profile's sign-in out of another's entries.
  auto profile_at_end = active_profile_dir();
  set_current_operation(std::nullopt);
  {
    std::lock_guard lock(fields_->tasks_mutex);
    // Counted as a background task but not as an operation task, so wait_for_background_tasks
    // covers it while the operation count does not.
    ++fields_->tasks_running;
  }
  std::thread([state = *this, profile_at_end = std::move(profile_at_end), after = std::move(after)] {
    // A save that throws is logged. `after` still runs and the counter still drops.
    try {
      auto transition = state.lock_transitions();
      if (state.active_profile_dir() == profile_at_end) {
        if (auto persisted = state.persist_credentials(); !persisted) {
          core::log_line(core::LogLevel::Error, store::kStateLogTarget,
                         "Could not persist credentials after the operation: " + persisted.error().message());
          state.set_state_error(persisted.error());
        }
      }
    } catch (const std::exception& e) {
      core::log_line(core::LogLevel::Error, store::kStateLogTarget,
                     std::string("Operation state persistence task failed: ") + e.what());
    }
    // `after` runs only once the transition guard's scope has ended, so the lock is no longer
    // held.
    if (after) after();
    std::lock_guard lock(state.fields_->tasks_mutex);
    --state.fields_->tasks_running;
    state.fields_->tasks_done.notify_all();
  }).detach();
}

void AppState::cancel_operations() const {
  // The queue is cleared first so no queued run starts after the cancel. The running operation is
  // only flagged here, not stopped.
  clear_run_queue();
  fields_->cancel_requested.exchange(true);
  announce(StateChange::Status);
}

void AppState::wait_for_background_tasks() const {
  std::unique_lock lock(fields_->tasks_mutex);
  fields_->tasks_done.wait(lock, [&] { return fields_->tasks_running == 0; });
}

bool AppState::wait_for_background_tasks_but_operations(std::chrono::milliseconds operation_grace) const {
  std::unique_lock lock(fields_->tasks_mutex);
  // First waits, with no time limit, for every task that is not an operation, then gives operation
  // tasks up to operation_grace. Returns whether any operation task was running after the first
  // wait, even if it then finished within the grace.
  fields_->tasks_done.wait(lock, [&] { return fields_->tasks_running == fields_->operation_tasks; });
  const bool operations = fields_->operation_tasks > 0;
  fields_->tasks_done.wait_for(lock, operation_grace, [&] { return fields_->operation_tasks == 0; });
  return operations;
}

AuthSyncGuard AppState::lock_auth_sync() const { return AuthSyncGuard(fields_->auth_sync_lock); }

std::expected<void, UpdateRefusal> AppState::enter_update_mode() const {
  StateFields& f = *fields_;
  // No sync may run while the flag goes up, and no operation may start
  // between the busy check and the flag (the gate takes the transition lock).
  auto sync = lock_auth_sync();
  auto transition = lock_transitions();
  {
    std::unique_lock pending(f.pending_device_auth.mutex);
    auto& waiting = f.pending_device_auth.value;
    // An expired pending sign-in is dropped first, so it does not block the update.
    if (waiting && waiting->expires_at <= f.options.clock->steady_now()) waiting.reset();
  }
  if (f.current_operation.get()) return std::unexpected(UpdateRefusal{UpdateRefusal::Kind::OperationRunning});
  if (f.pending_device_auth.get()) return std::unexpected(UpdateRefusal{UpdateRefusal::Kind::SignInPending});
  // With an access token present, the credentials are saved before the flag goes up. A failed save
  // refuses the update and is recorded as the state error.
  if (f.access_token_cell->get()) {
    if (auto persisted = persist_credentials(); !persisted) {
      set_state_error(persisted.error());
      return std::unexpected(UpdateRefusal{UpdateRefusal::Kind::CredentialsNotSaved, std::move(persisted.error())});
    }
  }
  f.update_installing.store(true);
  return {};
}

void AppState::leave_update_mode() const { fields_->update_installing.exchange(false); }

}  // namespace ormavel::daemon::state
