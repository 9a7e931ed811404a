#include "store/guide.h"

#include "store/layout.h"

namespace ormavel::daemon::store {

std::string_view guide_step_state_name(GuideStepState state) {
  switch (state) {
    case GuideStepState::Pending: return "pending";
    case GuideStepState::Done: return "done";
    case GuideStepState::Skipped: break;
  }
  return "skipped";
}

std::string_view guide_tour_name(GuideTour tour) {
  switch (tour) {
    case GuideTour::Main: return "main";
    case GuideTour::Plans: return "plans";
    case GuideTour::CreatePlan: return "createPlan";
    case GuideTour::Restore: return "restore";
    case GuideTour::Settings: break;
  }
  return "settings";
}

std::expected<std::filesystem::path, StateError> guide_path(const Config& config, const std::string& profile) {
  return profile_file_path(config, profile, "guide.json");
}

}  // namespace ormavel::daemon::store
