#include "store/backup_sets.h"

#include "store/layout.h"

namespace ormavel::daemon::store {

std::expected<std::filesystem::path, StateError> backup_sets_path(const Config& config,
                                                                  const std::optional<std::string>& profile) {
  return profile_file_path(config, profile, "backup_sets.json");
}

}  // namespace ormavel::daemon::store
