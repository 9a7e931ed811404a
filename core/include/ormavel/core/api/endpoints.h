// Calls of the cloud REST API that need no wire record, and the URLs of the
// calls whose query is built from user or service values. Each call goes
// through the client's request operations (bearer token, 429 retry, shared
// refresh) unless its comment says otherwise.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ormavel/core/api/client.h"

namespace ormavel::core::api {

inline constexpr std::chrono::seconds kProbeTimeout{5};

// DELETE /backup-sets/{id}; 409 (the set holds protected restore points) is
// ProtectedSnapshots.
std::expected<void, ApiError> delete_backup_set(const ApiClient& client, std::string_view set_id);

// DELETE /snapshots/{id}.
std::expected<void, ApiError> delete_snapshot(const ApiClient& client, std::string_view snapshot_id);

// POST /snapshots/{id}/heartbeat with the empty object.
std::expected<void, ApiError> snapshot_heartbeat(const ApiClient& client,
                                                 std::string_view snapshot_id);

// "{base}/device/poll?since={cursor}&max={max}".
std::string device_poll_url(const ApiClient& client, std::uint64_t cursor, std::uint32_t max);

// "{base}/snapshots/{id}/tree", with "path=" (encoded) and "recursive=true"
// when wanted, in that order.
std::string snapshot_tree_url(const ApiClient& client, std::string_view snapshot_id,
                              std::optional<std::string_view> path, bool recursive);

// The page that follows a restore point in the listing of a set.
struct SnapshotPageStart {
  std::string started_at;
  std::string id;
};
// "{base}/backup-sets/{id}/snapshots?limit=100", and for later pages
// "&before=...&before_id=..." (both encoded).
std::string snapshot_list_url(const ApiClient& client, std::string_view set_id,
                              const std::optional<SnapshotPageStart>& after);

// One bare GET of the base URL (no headers, 5 s, no retry): any answer means
// the service is reachable; a transport failure is returned as Http, so that
// is_connectivity_error tells the caller whether to wait for the network.
std::expected<void, ApiError> probe_service(const ApiClient& client);

}  // namespace ormavel::core::api
