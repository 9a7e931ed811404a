// The local record of a finished restore point, `meta.json` in the restore
// point's folder. Its writer writes the file in place; its reader drops a
// damaged file without a report.
#pragma once

#include <cstdint>
#include <string>
#include <expected>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ormavel/core/json/record.h"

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

constexpr auto json_record(std::type_identity<SnapshotRoot>) {
  return core::json::record<SnapshotRoot>("SnapshotRoot", core::json::field("label", &SnapshotRoot::label),
                                          core::json::field("source_path", &SnapshotRoot::source_path));
}

constexpr auto json_record(std::type_identity<SnapshotMetadata>) {
  using R = SnapshotMetadata;
  using core::json::field;
  return core::json::record<R>("SnapshotMetadata", field("id", &R::id), field("backup_set_id", &R::backup_set_id),
                               field("backup_set_name", &R::backup_set_name), field("created_at", &R::created_at),
                               field("total_size", &R::total_size), field("file_count", &R::file_count),
                               field("status", &R::status), field("roots", &R::roots));
}

// Reads a `meta.json` text: every field required, none nullable, unknown keys
// skipped. A restore-point or plan id that is not a single path component is
// refused, since both name folders.
[[nodiscard]] std::expected<SnapshotMetadata, core::json::Error> parse_snapshot_metadata(std::string_view text);

// The pretty JSON text of the record. Cannot fail.
std::string render_snapshot_metadata(const SnapshotMetadata& metadata);

}  // namespace ormavel::daemon::store
