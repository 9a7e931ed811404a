/*
 * Loads and saves a profile's `guide.json` through the record-file helpers, refusing any stored
 * schema version other than the current one.
 */
#include "store/guide.h"

#include "store/layout.h"
#include "store/record_file.h"

namespace ormavel::daemon::store {

std::expected<std::filesystem::path, StateError> guide_path(const Config& config, const std::string& profile) {
  return profile_file_path(config, profile, "guide.json");
}

std::expected<GuideRecord, StateError> load_guide(const Config& config, const std::string& profile) {
  auto path = guide_path(config, profile);
  if (!path) return std::unexpected(path.error());
  auto record = load_record_file<GuideRecord>(*path);
  if (!record) return std::unexpected(record.error());
  // With no file, the default record is returned, and it already carries the current version.
  if (!*record) return GuideRecord{};
  // The version is checked only after the whole file parses as a `GuideRecord`; a file with
  // version 2 gives `GuideSchema` carrying that 2.
  if ((*record)->schema_version != kGuideSchemaVersion) {
    return std::unexpected(StateError{StateError::GuideSchema{*path, (*record)->schema_version}});
  }
  return std::move(**record);
}

std::expected<void, IoError> save_guide(const Config& config, const std::string& profile,
                                        const GuideRecord& record) {
  return save_record_file(guide_path(config, profile), record);
}

}  // namespace ormavel::daemon::store
