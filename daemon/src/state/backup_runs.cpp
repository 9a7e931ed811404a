/*
 * Small helpers of the shared state for backup runs: edit a stored backup set in place, read the
 * device id, find the newest activity of a named plan, and start detached tasks that the state
 * counts. Each spawn raises tasks_running, and operation_tasks for operation tasks, before its
 * thread starts. Both drop after the task returns, and then waiters are woken, so the wait
 * functions in operation.cpp can block until the tasks finish.
 */
#include <algorithm>
#include <thread>

#include "ormavel/core/log_seam.h"
#include "state/app_state.h"

namespace ormavel::daemon::state {

bool AppState::change_backup_set(const std::string& id,
                                 const std::function<void(BackupSetData&)>& change) const {
  // Runs `change` on the first set with this id while the write lock is held. The callback must
  // therefore not take a lock of equal or lower rank. Returns false and changes nothing when no
  // set has the id.
  std::unique_lock lock(fields_->backup_sets.mutex);
  auto& plans = fields_->backup_sets.value;
  const auto found = std::find_if(plans.begin(), plans.end(), [&](const auto& p) { return p.id == id; });
  if (found == plans.end()) return false;
  change(*found);
  return true;
}

std::optional<std::string> AppState::device_id() const { return fields_->device_id.get(); }

std::optional<ActivityRecord> AppState::newest_activity_of_plan(const std::string& name) const {
  std::shared_lock lock(fields_->activities.mutex);
  const auto& list = fields_->activities.value;
  // Returns a copy of the first record naming this plan. Records with no backup-set name never
  // match.
  const auto found = std::find_if(list.begin(), list.end(), [&](const ActivityRecord& r) {
    return r.backup_set_name && *r.backup_set_name == name;
  });
  if (found == list.end()) return std::nullopt;
  return *found;
}

namespace {

void spawn_task(const AppState& state, StateFields& f, std::function<void()> task, bool operation) {
  {
    // The counters rise before the thread exists, so a waiter that checks right after the spawn
    // already sees the task.
    std::lock_guard lock(f.tasks_mutex);
    ++f.tasks_running;
    // The bool adds 1 only for operation tasks, and the matching subtraction below removes the
    // same amount.
    f.operation_tasks += operation;
  }
  std::thread([state, &f, task = std::move(task), operation] {
    task();
    // The counters drop only once the task has returned, and then every waiter re-checks its
    // condition.
    std::lock_guard lock(f.tasks_mutex);
    --f.tasks_running;
    f.operation_tasks -= operation;
    f.tasks_done.notify_all();
  }).detach();
}

}  // namespace

void AppState::spawn_background_task(std::function<void()> task) const {
  spawn_task(*this, *fields_, std::move(task), false);
}

void AppState::spawn_operation_task(std::function<void()> task) const {
  spawn_task(*this, *fields_, std::move(task), true);
}

void AppState::persist_refreshed_credentials() const {
  // On a task of its own: the refresh may come from a call made while the
  // transition lock is held, and the save needs that lock.
  spawn_background_task([state = *this] {
    // Takes the transition lock that persist_credentials requires. A failed save is logged and
    // recorded as the state error, because no caller is left to receive it.
    auto transition = state.lock_transitions();
    if (auto persisted = state.persist_credentials(); !persisted) {
      core::log_line(core::LogLevel::Error, store::kStateLogTarget,
                     "Could not persist refreshed credentials: " + persisted.error().message());
      state.set_state_error(persisted.error());
    }
  });
}

}  // namespace ormavel::daemon::state
