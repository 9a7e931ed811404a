// A plain plan record for the schedule's tests.
#pragma once

#include <string>
#include <utility>

#include "store/backup_sets.h"

namespace ormavel::daemon::plans {

inline store::BackupSetData plan_of(std::string type) {
  store::BackupSetData plan;
  plan.id = "p";
  plan.name = "Docs";
  plan.paths = {"/docs"};
  plan.schedule_type = std::move(type);
  plan.status = "idle";
  return plan;
}

}  // namespace ormavel::daemon::plans
