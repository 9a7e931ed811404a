/*
 * Parses `meta.json` text into a SnapshotMetadata and renders a record back to JSON text. Parsing
 * adds one check to the generic record parser: both ids must be single path components.
 */
#include "store/snapshot_meta.h"

#include "store/record_file.h"

namespace ormavel::daemon::store {

std::expected<SnapshotMetadata, core::json::Error> parse_snapshot_metadata(std::string_view text) {
  auto metadata = parse_record<SnapshotMetadata>(text);
  if (!metadata) return metadata;
  // Both ids name folders, so each one is checked. The key becomes the error's field path, for
  // example "backup_set_id", and the first bad id ends the parse.
  for (auto [key, value] : {std::pair{"id", &metadata->id}, std::pair{"backup_set_id", &metadata->backup_set_id}}) {
    if (auto error = id_component_error(*value, key)) return std::unexpected(std::move(*error));
  }
  return metadata;
}

std::string render_snapshot_metadata(const SnapshotMetadata& metadata) { return render_record(metadata); }

}  // namespace ormavel::daemon::store
