// The calls of the cloud REST API, and the URLs of the calls whose query is
// built from user or service values. Each call goes through the client's
// request operations (bearer token, 429 retry, shared refresh) unless its
// comment says otherwise; a non-2xx answer becomes its ApiError, a 2xx answer
// that does not read as the record fails with InvalidResponse.
//
// Every identifier placed in a path is percent-encoded as one path segment, so
// an id from the service cannot reach another route.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ormavel/core/api/auth_wire.h"
#include "ormavel/core/api/backup_set.h"
#include "ormavel/core/api/chunk_plan.h"
#include "ormavel/core/api/client.h"
#include "ormavel/core/api/device_context.h"
#include "ormavel/core/api/org_policy.h"
#include "ormavel/core/api/restore_url.h"
#include "ormavel/core/api/snapshot.h"

namespace ormavel::core::api {

inline constexpr std::chrono::seconds kProbeTimeout{5};

// The page that follows a restore point in the listing of a set.
struct SnapshotPageStart {
  std::string started_at;
  std::string id;
};

// The limit of the chunk plan and the manifest, which can be large.
inline constexpr std::chrono::seconds kBulkRequestTimeout{300};

// Calls that their subsystem sends once with the daemon's own HTTP client
// `http`: no 429 retry, no refresh; the answer is returned whatever its status
// (the caller reads it, e.g. with parse_json_answer). Only a transport failure,
// or a 2xx body that breaks off, is an error. `client` gives the base URL and
// the language ("en" when none).

// POST /auth/device/start with "Accept-Language"; no bearer token.
[[nodiscard]] std::expected<http::Response, ApiError> send_device_auth_start(const http::Client& http,
                                                                             const ApiClient& client,
                                                                             const DeviceStartRequest& body);
// POST /auth/device/poll with "Accept-Language"; no bearer token.
[[nodiscard]] std::expected<http::Response, ApiError> send_device_auth_poll(const http::Client& http,
                                                                            const ApiClient& client,
                                                                            const DevicePollRequest& body);
// POST /auth/refresh with "Accept" and "Accept-Language"; no bearer token.
[[nodiscard]] std::expected<http::Response, ApiError> send_token_refresh(const http::Client& http,
                                                                         const ApiClient& client,
                                                                         std::string_view refresh_token);
// GET /device/me with the bearer token and "Accept-Language".
[[nodiscard]] std::expected<http::Response, ApiError> send_device_context(const http::Client& http,
                                                                          const ApiClient& client,
                                                                          std::string_view access_token);
// GET device_poll_url(cursor, max) with the bearer token and "Accept"; a stop
// requested through `stop` ends the request at once (HTTP error Cancelled).
[[nodiscard]] std::expected<http::Response, ApiError> send_device_events_poll(
    const http::Client& http, const ApiClient& client, std::string_view access_token, std::uint64_t cursor,
    std::uint32_t max, std::stop_token stop = {});

// GET /me/org-policies.
[[nodiscard]] std::expected<OrgPoliciesResponse, ApiError> get_org_policies(const ApiClient& client);

// GET /backup-sets: the signed-in device's own sets, {"data": [...]} or a bare array.
[[nodiscard]] std::expected<std::vector<BackupSet>, ApiError> list_device_backup_sets(const ApiClient& client);
// GET /backup-sets?scope=subscriber: every set of the subscriber.
[[nodiscard]] std::expected<std::vector<BackupSet>, ApiError> list_backup_sets(const ApiClient& client);
// POST /backup-sets; the answer is {"data": set}.
[[nodiscard]] std::expected<BackupSet, ApiError> create_backup_set(const ApiClient& client,
                                                                   const CreateRemoteBackupSet& body);
// PATCH /backup-sets/{id}; the answer is {"data": set}.
[[nodiscard]] std::expected<BackupSet, ApiError> update_backup_set(const ApiClient& client, std::string_view set_id,
                                                                   const UpdateRemoteBackupSet& body);

// DELETE /backup-sets/{id}; 409 (the set holds protected restore points) is
// ProtectedSnapshots.
[[nodiscard]] std::expected<void, ApiError> delete_backup_set(const ApiClient& client, std::string_view set_id);

// GET /keys: {"data": [entries]}.
[[nodiscard]] std::expected<std::vector<Entry>, ApiError> list_keys(const ApiClient& client);
// PUT /keys/{id} with {"key": ...}; the answer is not read.
[[nodiscard]] std::expected<void, ApiError> put_key(const ApiClient& client, std::string_view key_id,
                                                    const KeyDeposit& body);

// POST /backup-sets/{id}/snapshots; the answer is not enveloped.
[[nodiscard]] std::expected<CreateSnapshotResponse, ApiError> post_snapshot(const ApiClient& client,
                                                                            std::string_view set_id,
                                                                            const CreateSnapshotRequest& body);
// GET /backup-sets/{id}/snapshots, one page: {"data": [...]}.
[[nodiscard]] std::expected<std::vector<Snapshot>, ApiError> list_snapshot_page(
    const ApiClient& client, std::string_view set_id, const std::optional<SnapshotPageStart>& after);
// Every restore point of a set, page after page in the order received. A page
// of fewer than 100 ends the listing, and so does a page whose last restore
// point gives the cursor just asked with.
[[nodiscard]] std::expected<std::vector<Snapshot>, ApiError> list_snapshots(const ApiClient& client,
                                                                            std::string_view set_id);
// GET /snapshots/{id}: {"data": snapshot}.
[[nodiscard]] std::expected<Snapshot, ApiError> get_snapshot(const ApiClient& client, std::string_view snapshot_id);
// PATCH /snapshots/{id}; the answer is not read.
[[nodiscard]] std::expected<void, ApiError> patch_snapshot(const ApiClient& client, std::string_view snapshot_id,
                                                           const FinishSnapshotRequest& body);

// DELETE /snapshots/{id}.
[[nodiscard]] std::expected<void, ApiError> delete_snapshot(const ApiClient& client, std::string_view snapshot_id);

// POST /snapshots/{id}/heartbeat with the empty object.
[[nodiscard]] std::expected<void, ApiError> snapshot_heartbeat(const ApiClient& client, std::string_view snapshot_id);

// POST /snapshots/{id}/chunks/plan (300 s): {"data": plan}.
[[nodiscard]] std::expected<ChunkPlanResponse, ApiError> plan_chunks(const ApiClient& client,
                                                                     std::string_view snapshot_id,
                                                                     const ChunkPlanRequest& body);
// POST /snapshots/{id}/manifest (300 s); the answer is not read.
[[nodiscard]] std::expected<void, ApiError> register_manifest(const ApiClient& client, std::string_view snapshot_id,
                                                              const ManifestRequest& body);
// GET snapshot_tree_url(...); the answer is not enveloped.
[[nodiscard]] std::expected<SnapshotTreeResponse, ApiError> get_snapshot_tree(const ApiClient& client,
                                                                              std::string_view snapshot_id,
                                                                              std::optional<std::string_view> path,
                                                                              bool recursive);

// POST /files/restore-urls: {"files": [descriptors]}.
[[nodiscard]] std::expected<std::vector<RestoreUrlResponse>, ApiError> get_restore_urls(const ApiClient& client,
                                                                                        const RestoreUrlsRequest& body);
// POST /files/{id}/restore-url: one descriptor, not enveloped.
[[nodiscard]] std::expected<RestoreUrlResponse, ApiError> renew_restore_url(const ApiClient& client,
                                                                            std::string_view file_id,
                                                                            const RestoreUrlRequest& body);

// "{base}/device/poll?since={cursor}&max={max}".
std::string device_poll_url(const ApiClient& client, std::uint64_t cursor, std::uint32_t max);

// "{base}/snapshots/{id}/tree", with "path=" (encoded) and "recursive=true"
// when wanted, in that order.
std::string snapshot_tree_url(const ApiClient& client, std::string_view snapshot_id,
                              std::optional<std::string_view> path, bool recursive);

// "{base}/backup-sets/{id}/snapshots?limit=100", and for later pages
// "&before=...&before_id=..." (both encoded).
std::string snapshot_list_url(const ApiClient& client, std::string_view set_id,
                              const std::optional<SnapshotPageStart>& after);

// One bare GET of the base URL (no headers, 5 s, no retry): any answer means
// the service is reachable; a transport failure is returned as Http, so that
// is_connectivity_error tells the caller whether to wait for the network.
[[nodiscard]] std::expected<void, ApiError> probe_service(const ApiClient& client);

}  // namespace ormavel::core::api
