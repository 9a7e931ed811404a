// What an organisation's mandate allows the user to change in a plan: its
// schedule and retention, never its name, folders or exclusions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/backup_sets.h"

namespace ormavel::daemon::policy {

// The service's own wording of the refusal, kept as it gives it.
inline constexpr std::string_view kOrgMandatedMessage =
    "Tento backup set je nastavený administrátorom organizácie. Zmeniť sa dajú len rozvrh a retencia.";

// True when `plan` is mandated and `name`, `paths` or `exclude_patterns`
// differ from its own (byte for byte, lists element by element in order).
bool mandated_fields_differ(const store::BackupSetData& plan, std::string_view name,
                            const std::vector<std::string>& paths, const std::vector<std::string>& exclude_patterns);

}  // namespace ormavel::daemon::policy
