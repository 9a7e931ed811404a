/*
 * Only a plan flagged as mandated can differ. For any other plan every edit passes, whatever it
 * changes.
 */
#include "policy/mandate.h"

namespace ormavel::daemon::policy {

bool mandated_fields_differ(const store::BackupSetData& plan, std::string_view name,
                            const std::vector<std::string>& paths, const std::vector<std::string>& exclude_patterns) {
  return plan.is_org_mandated &&
         (plan.name != name || plan.paths != paths || plan.exclude_patterns != exclude_patterns);
}

}  // namespace ormavel::daemon::policy
