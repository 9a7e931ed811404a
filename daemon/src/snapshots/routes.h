// The restore-point routes of the local API: a plan's restore points (from
// the service in pages of 100, else from the local metadata store), one
// folder of a restore point, the deletion of a restore point, and the
// subscriber's plans that no local plan is linked to. Cloud failures answer
// as plain text (402 for a missing subscription, else 502). Handlers keep
// no state; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api/request_bodies.h"
#include "ormavel/core/api/client.h"
#include "ormavel/core/http/server.h"
#include "ormavel/core/json/record.h"
#include "state/app_state.h"

namespace ormavel::daemon::snapshots {

// What a restore point of an unchanged run is, for the answers that meet one.
inline constexpr std::string_view kSkippedPointText =
    "This restore point holds no files: nothing had changed since the restore point before it, which holds them";

inline constexpr std::string_view kSnapshotsLogTarget = "ormavel_daemon::api::handlers::snapshots";

// One restore point as the local API answers it.
struct Snapshot {
  std::string id;
  std::string backup_set_id;
  std::string backup_set_name;
  std::string created_at;
  std::uint64_t total_size = 0;
  std::uint64_t file_count = 0;
  std::string status;
  bool operator==(const Snapshot&) const = default;
};

// One entry of a browsed folder.
struct FileEntry {
  std::string path;
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::optional<std::string> modified;
  std::optional<std::string> file_id;
  bool operator==(const FileEntry&) const = default;
};

// A plan of the subscriber that no local plan is linked to.
struct OtherDeviceSet {
  std::string id;
  std::string name;
  std::vector<std::string> paths;
  std::string device_name;
  std::optional<std::string> device_platform;
  std::optional<std::string> last_backup;
  bool has_key = false;
  bool operator==(const OtherDeviceSet&) const = default;
};

constexpr auto json_record(std::type_identity<Snapshot>) {
  using R = Snapshot;
  using core::json::field;
  return core::json::record<R>("Snapshot", field("id", &R::id), field("backup_set_id", &R::backup_set_id),
                               field("backup_set_name", &R::backup_set_name), field("created_at", &R::created_at),
                               field("total_size", &R::total_size), field("file_count", &R::file_count),
                               field("status", &R::status));
}

constexpr auto json_record(std::type_identity<FileEntry>) {
  using R = FileEntry;
  using core::json::field;
  return core::json::record<R>("FileEntry", field("path", &R::path), field("name", &R::name),
                               field("is_dir", &R::is_dir), field("size", &R::size), field("modified", &R::modified),
                               field("file_id", &R::file_id));
}

constexpr auto json_record(std::type_identity<OtherDeviceSet>) {
  using R = OtherDeviceSet;
  using core::json::field;
  return core::json::record<R>("OtherDeviceSet", field("id", &R::id), field("name", &R::name),
                               field("paths", &R::paths), field("device_name", &R::device_name),
                               field("device_platform", &R::device_platform), field("last_backup", &R::last_backup),
                               field("has_key", &R::has_key));
}

// The authorized client, or the answer without one: 401 "Not authenticated"
// when a token is missing, 500 with the text when it cannot be built.
std::expected<core::api::ApiClient, core::http::ServerResponse> snapshot_api_client(const state::AppState& state);

// The components of a browse path ("/" and "\" both separate, "." dropped);
// none when it climbs ("..") or is rooted (a leading "\", a drive prefix).
std::optional<std::vector<std::string>> normalize_browse_path(std::string_view path);
// Folders first, then by full Unicode lower-cased name, stable.
void sort_file_entries(std::vector<FileEntry>& entries);

// GET /api/backup-sets/:id/snapshots.
core::http::ServerResponse list_snapshots(const state::AppState& state, std::string_view id);
// POST /api/snapshots/:id/browse.
core::http::ServerResponse browse_snapshot_handler(const state::AppState& state, std::string_view id,
                                                   const api::BrowseRequest& request);
// DELETE /api/snapshots/:id. Holds the transition lock for its whole run,
// the cloud call included.
core::http::ServerResponse delete_snapshot_handler(const state::AppState& state, std::string_view id);
// GET /api/other-device-sets. Changes nothing.
core::http::ServerResponse other_device_sets_handler(const state::AppState& state);

}  // namespace ormavel::daemon::snapshots
