// The shared state's entry points for the organisation-policy tasks.
#include <fmt/format.h>

#include "state/app_state.h"

namespace ormavel::daemon::state {

// The plans' exclusive lock is held for the whole callback, so the change must not call other
// state methods that lock the backup sets again.
void AppState::edit_backup_sets(const std::function<void(std::vector<BackupSetData>&)>& change) const {
  std::unique_lock lock(fields_->backup_sets.mutex);
  change(fields_->backup_sets.value);
}

std::uint64_t AppState::policy_cursor() const { return fields_->policy_cursor.get(); }

// The commit is refused when the cells no longer hold the access token the caller sent, or the
// subscriber is unverified, because a sign-in change in between would make the cursor belong to
// another subscriber.
std::expected<void, std::string> AppState::commit_policy_cursor(const std::string& token_sent,
                                                                std::uint64_t cursor) const {
  StateFields& f = *fields_;
  auto transition = lock_transitions();
  const auto token = f.access_token_cell->get();
  if (!token || *token != token_sent || !f.verified.load()) {
    return std::unexpected(std::string("Subscriber changed while committing policy cursor"));
  }
  std::uint64_t before = 0;
  {
    std::unique_lock lock(f.policy_cursor.mutex);
    before = f.policy_cursor.value;
    // The cursor only moves forward. Committing 5 over a stored 7 returns success and writes
    // nothing.
    if (before >= cursor) return {};
    f.policy_cursor.value = cursor;
  }
  // When the write fails, memory goes back to the earlier value so it matches the file.
  if (auto saved = persist_credentials(); !saved) {
    f.policy_cursor.set(before);
    return std::unexpected(fmt::format("Policy cursor could not be persisted: {}", saved.error().message()));
  }
  return {};
}

void AppState::announce_policies_changed() const { announce(StateChange::Policies); }

}  // namespace ormavel::daemon::state
