// Onboarding progress of a subscriber profile, `guide.json` in its folder.
// Only schema version 1 is read. Plain blocking file functions without locks.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ormavel/core/json/record.h"
#include "store/state_error.h"
#include "store/store_config.h"

namespace ormavel::daemon::store {

enum class GuideStepState { Pending, Done, Skipped };
// Declaration order is the order of a set of tours.
enum class GuideTour { Main, Plans, CreatePlan, Restore, Settings };

struct GuideRecord {
  std::uint32_t schema_version = kGuideSchemaVersion;
  GuideStepState wizard = GuideStepState::Pending;
  std::set<GuideTour> tours_seen;
  bool recovery_phrase_exported = false;
  bool restore_tried = false;
  bool checklist_dismissed = false;
  bool operator==(const GuideRecord&) const = default;
};

inline core::json::Words<GuideStepState> json_words(std::type_identity<GuideStepState>) {
  return core::json::words<GuideStepState>(
      {{GuideStepState::Pending, "pending"}, {GuideStepState::Done, "done"}, {GuideStepState::Skipped, "skipped"}});
}

inline core::json::Words<GuideTour> json_words(std::type_identity<GuideTour>) {
  return core::json::words<GuideTour>({{GuideTour::Main, "main"},
                                       {GuideTour::Plans, "plans"},
                                       {GuideTour::CreatePlan, "createPlan"},
                                       {GuideTour::Restore, "restore"},
                                       {GuideTour::Settings, "settings"}});
}

// The profile's record, or the default record when no file exists. A record
// whose schema version is not 1 gives `GuideSchema`. Never changes a file.
[[nodiscard]] std::expected<GuideRecord, StateError> load_guide(const Config& config, const std::string& profile);
[[nodiscard]] std::expected<void, IoError> save_guide(const Config& config, const std::string& profile,
                                                      const GuideRecord& record);

}  // namespace ormavel::daemon::store

namespace ormavel::core::json {

// A set of tours: an array of names, a repeated name counting once, written
// in declaration order.
template <>
struct Codec<std::set<daemon::store::GuideTour>> {
  using Tours = std::set<daemon::store::GuideTour>;
  static bool read(Decoder& d, Tours& out) {
    std::vector<daemon::store::GuideTour> list;
    if (!Codec<std::vector<daemon::store::GuideTour>>::read(d, list)) return false;
    out = Tours(list.begin(), list.end());
    return true;
  }
  static void write(Writer& w, const Tours& value) {
    Codec<std::vector<daemon::store::GuideTour>>::write(w, {value.begin(), value.end()});
  }
};

}  // namespace ormavel::core::json

namespace ormavel::daemon::store {

constexpr auto json_record(std::type_identity<GuideRecord>) {
  using R = GuideRecord;
  using core::json::field;
  constexpr core::json::FieldOptions dflt{.defaulted = true};
  return core::json::record<R>(
      "GuideRecord", field("schema_version", &R::schema_version), field("wizard", &R::wizard),
      field("tours_seen", &R::tours_seen), field("recovery_phrase_exported", &R::recovery_phrase_exported, dflt),
      field("restore_tried", &R::restore_tried, dflt), field("checklist_dismissed", &R::checklist_dismissed, dflt));
}

[[nodiscard]] std::expected<std::filesystem::path, StateError> guide_path(const Config& config,
                                                                          const std::string& profile);

// The profile's record, or the default record when no file exists. A record
// whose schema version is not 1 gives `GuideSchema`. Never changes a file.
[[nodiscard]] std::expected<GuideRecord, StateError> load_guide(const Config& config, const std::string& profile);
[[nodiscard]] std::expected<void, IoError> save_guide(const Config& config, const std::string& profile,
                                                      const GuideRecord& record);

}  // namespace ormavel::daemon::store
