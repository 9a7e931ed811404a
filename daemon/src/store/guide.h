// Onboarding progress of a subscriber profile, `guide.json` in its folder.
// Only schema version 1 is read. Plain blocking file functions without locks.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "store/state_error.h"
#include "store/store_config.h"

namespace ormavel::daemon::store {

enum class GuideStepState { Pending, Done, Skipped };
// Declaration order is the order of a set of tours.
enum class GuideTour { Main, Plans, CreatePlan, Restore, Settings };

std::string_view guide_step_state_name(GuideStepState state);
std::string_view guide_tour_name(GuideTour tour);

struct GuideRecord {
  std::uint32_t schema_version = kGuideSchemaVersion;
  GuideStepState wizard = GuideStepState::Pending;
  std::set<GuideTour> tours_seen;
  bool recovery_phrase_exported = false;
  bool restore_tried = false;
  bool checklist_dismissed = false;
  bool operator==(const GuideRecord&) const = default;
};

std::expected<std::filesystem::path, StateError> guide_path(const Config& config, const std::string& profile);

}  // namespace ormavel::daemon::store
