// The local record of a finished restore point, `meta.json` in the restore
// point's folder. Its writer writes the file in place; its reader drops a
// damaged file without a report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ormavel::daemon::store {

struct SnapshotRoot {
  std::string label;
  std::string source_path;
  bool operator==(const SnapshotRoot&) const = default;
};

struct SnapshotMetadata {
  std::string id;
  std::string backup_set_id;
  std::string backup_set_name;
  std::string created_at;
  std::uint64_t total_size = 0;
  std::uint64_t file_count = 0;
  std::string status;
  std::vector<SnapshotRoot> roots;
  bool operator==(const SnapshotMetadata&) const = default;
};

}  // namespace ormavel::daemon::store
