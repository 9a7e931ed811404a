// Settings, guide progress and backup plans: single records reach memory
// only after their file was written; a failed plan write puts memory back in
// step with the file.
#include <fmt/format.h>

#include "ormavel/core/log_seam.h"
#include "state/app_state.h"

namespace ormavel::daemon::state {

DaemonSettings AppState::current_settings() const { return fields_->settings.get(); }

std::string AppState::preferred_language() const {
  std::shared_lock lock(fields_->settings.mutex);
  return fields_->settings.value.preferred_language;
}

std::expected<void, std::string> AppState::store_settings(DaemonSettings settings) const {
  // The whole record is replaced, and it reaches memory only through update_settings' save-first
  // path.
  auto stored = update_settings([&](DaemonSettings& record) { record = std::move(settings); });
  if (!stored) return std::unexpected(std::move(stored.error()));
  return {};
}

// The change is applied to a copy, and memory takes the copy only after save_settings succeeds, so
// a failed write keeps the old settings. The exclusive lock is held across the write, so
// concurrent updates happen one after another.
std::expected<DaemonSettings, std::string> AppState::update_settings(
    const std::function<void(DaemonSettings&)>& change) const {
  std::unique_lock lock(fields_->settings.mutex);
  DaemonSettings next = fields_->settings.value;
  change(next);
  if (auto saved = store::save_settings(fields_->config, next); !saved) {
    return std::unexpected(saved.error().message());
  }
  fields_->settings.value = next;
  return next;
}

// The transition lock keeps the active profile from switching between reading the guide and
// writing its file. With no active profile, the result is NoProfile.
std::expected<GuideRecord, GuideUpdateError> AppState::update_guide_progress(
    const std::function<void(GuideRecord&)>& change) const {
  auto transition = lock_transitions();
  auto profile = active_profile_dir();
  if (!profile) return std::unexpected(GuideUpdateError{GuideUpdateError::NoProfile{}});
  GuideRecord next = fields_->guide.get();
  change(next);
  if (auto saved = store::save_guide(fields_->config, *profile, next); !saved) {
    return std::unexpected(GuideUpdateError{GuideUpdateError::Write{saved.error()}});
  }
  fields_->guide.set(next);
  return next;
}

// Only RecoveryPhraseExported selects that flag; any other milestone sets restore_tried. The
// shared-lock check skips the file write when the flag is already set. A failed write is only
// logged.
void AppState::record_guide_milestone(GuideMilestone milestone) const {
  const bool exported = milestone == GuideMilestone::RecoveryPhraseExported;
  {
    std::shared_lock lock(fields_->guide.mutex);
    const GuideRecord& g = fields_->guide.value;
    if (exported ? g.recovery_phrase_exported : g.restore_tried) return;
  }
  auto updated = update_guide_progress([&](GuideRecord& g) { (exported ? g.recovery_phrase_exported : g.restore_tried) = true; });
  if (!updated) {
    core::log_line(core::LogLevel::Error, store::kStateLogTarget,
                   fmt::format("Could not record the {} milestone: {}",
                               exported ? "RecoveryPhraseExported" : "RestoreTried", updated.error().message()));
  }
}

// The caller must hold the transition lock. When the save fails, the plans are reloaded from the
// file so memory matches disk. If the reload fails too, both messages are joined and memory keeps
// the unsaved plans.
std::expected<void, std::string> AppState::persist_backup_sets() const {
  require_held(LockRank::Transition);
  StateFields& f = *fields_;
  auto profile = active_profile_dir();
  if (!profile) return std::unexpected(std::string("No subscriber binding"));
  auto plans = f.backup_sets.get();
  if (auto saved = store::save_backup_sets(plans, f.config, profile); !saved) {
    std::string write_error = saved.error().message();
    core::log_line(core::LogLevel::Error, store::kStateLogTarget, "Failed to save backup sets: " + write_error);
    auto reloaded = store::load_backup_sets(f.config, profile);
    if (!reloaded) {
      return std::unexpected(
          fmt::format("{}; reloading the saved backup plans also failed: {}", write_error, reloaded.error().message()));
    }
    f.backup_sets.set(std::move(*reloaded));
    return std::unexpected(write_error);
  }
  announce(StateChange::BackupSets);
  announce(StateChange::Status);
  return {};
}

// This is for callers that do not already hold the transition lock.
std::expected<void, std::string> AppState::persist_backup_sets_locked() const {
  auto transition = lock_transitions();
  return persist_backup_sets();
}

}  // namespace ormavel::daemon::state
