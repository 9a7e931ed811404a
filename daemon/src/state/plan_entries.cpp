/*
 * Gives direct access to the in-memory backup-set list under its lock. A lookup returns a copy of
 * the first match, an append does not check ids, and a removal erases every set with the id and
 * returns how many it removed. None of these saves the list.
 */
#include <algorithm>

#include "state/app_state.h"

namespace ormavel::daemon::state {

core::Clock& AppState::clock() const { return *fields_->options.clock; }

std::optional<BackupSetData> AppState::find_backup_set(
    const std::function<bool(const BackupSetData&)>& match) const {
  std::shared_lock lock(fields_->backup_sets.mutex);
  const auto& plans = fields_->backup_sets.value;
  const auto found = std::find_if(plans.begin(), plans.end(), match);
  if (found == plans.end()) return std::nullopt;
  return *found;
}

void AppState::append_backup_set(BackupSetData plan) const {
  std::unique_lock lock(fields_->backup_sets.mutex);
  fields_->backup_sets.value.push_back(std::move(plan));
}

std::size_t AppState::remove_backup_sets(const std::string& id) const {
  std::unique_lock lock(fields_->backup_sets.mutex);
  return std::erase_if(fields_->backup_sets.value, [&](const BackupSetData& p) { return p.id == id; });
}

void AppState::remove_queued_run(const std::string& id) const { store::remove_queued_run(fields_->cells, id); }

}  // namespace ormavel::daemon::state
