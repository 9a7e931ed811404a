// Small reads and changes of the shared state for the route handlers, so
// that no handler takes a lock of the state itself.
#include "state/app_state.h"

namespace ormavel::daemon::state {

bool AppState::is_authenticated() const { return fields_->authenticated.get(); }

bool AppState::subscriber_verified() const { return fields_->verified.load(); }

std::optional<BackupSetData> AppState::backup_set(std::string_view id) const {
  std::shared_lock lock(fields_->backup_sets.mutex);
  for (const auto& plan : fields_->backup_sets.value) {
    if (plan.id == id) return plan;
  }
  return std::nullopt;
}

std::vector<BackupSetData> AppState::backup_sets_copy() const { return fields_->backup_sets.get(); }

GuideRecord AppState::guide_record() const { return fields_->guide.get(); }

std::expected<void, std::string> AppState::forget_last_manifests() const {
  {
    std::unique_lock lock(fields_->backup_sets.mutex);
    for (auto& plan : fields_->backup_sets.value) plan.last_manifest_hash.reset();
  }
  return persist_backup_sets();
}

}  // namespace ormavel::daemon::state
