// CloudModel: the state and rules of the cloud backup service, in memory.
//
// Every service operation takes the caller's access token (or, for sign-in
// and storage, what those requests carry) and the body's wire record, and
// answers either the wire record of the answer's body (without its generic
// {"data": ...} envelope) or the ServiceError the service would give. Time comes only from the Clock
// passed in, so token, sign-in and address expiry follow a ManualClock.
// Thread-safe: one mutex guards all state; no call blocks on anything else.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ormavel/cloudsim/model_types.h"
#include "ormavel/cloudsim/service_error.h"
#include "ormavel/cloudsim/url_signer.h"
#include "ormavel/core/clock.h"

namespace ormavel::cloudsim {

struct ModelOptions {
  // Scheme, host and port under which the simulator is reached, without a
  // trailing slash; storage addresses and the verification page live under it.
  std::string public_base_url = "http://127.0.0.1";
  std::chrono::seconds device_code_lifetime{900};
  std::uint64_t poll_interval_seconds = 5;
  std::chrono::seconds access_token_lifetime{3600};
  std::chrono::seconds refresh_token_lifetime{30 * 24 * 3600};
  std::chrono::seconds upload_url_lifetime{900};
  std::chrono::seconds download_url_lifetime{900};
  // How long a new restore point stays immutable (not deletable).
  std::chrono::seconds immutability{0};
  // False: a stored chunk keeps only its size, not its body (benchmarks).
  bool keep_chunk_bodies = true;
  // False: an upload's X-Chunk-Hash is taken as sent, its body not hashed
  // (benchmarks, where the service's hashing would compete with the client's
  // cores).
  bool check_chunk_hashes = true;
};

// The storage path of a chunk; its signed addresses are this path plus a query.
inline constexpr std::string_view kStoragePathPrefix = "/storage/chunks/";
inline constexpr std::string_view kStorageServerId = "sim-storage-1";
inline constexpr std::size_t kMaxPlannedChunks = 10'000;
inline constexpr std::size_t kMaxRestoreBatch = 100;

struct ModelState;

class CloudModel {
 public:
  explicit CloudModel(core::Clock& clock, ModelOptions options = {});
  ~CloudModel();
  CloudModel(const CloudModel&) = delete;
  CloudModel& operator=(const CloudModel&) = delete;

  // Set once the HTTP layer knows its port.
  void set_public_base_url(std::string url);

  // Takes and touches memory for about `bytes` of stored bodies now, so that
  // uploads later copy into pages the system has already handed over
  // (benchmarks). Any thread. Throws std::bad_alloc.
  void reserve_bodies(std::size_t bytes);

  // ---- accounts (test set-up) ----
  std::string add_subscriber(SubscriberSetup setup);
  // REQUIRES: `subscriber_id` was returned by add_subscriber.
  std::string add_user(std::string email, std::string name, std::string subscriber_id);
  // Replaces the subscription figures and tells the subscriber's devices
  // with a "subscription.changed" event. False for an unknown subscriber.
  bool set_subscription(const std::string& subscriber_id, SubscriberSetup setup);

  // ---- device sign-in ----
  Result<api::LaravelStartResponse> start_device_auth(const api::DeviceStartRequest& request);
  Result<api::LaravelPollResponse> poll_device_auth(const api::DevicePollRequest& request);
  // What the user does on the verification page. 404 for an unknown or
  // lapsed user code or an unknown user.
  Result<void> approve_device(std::string_view user_code, std::string_view user_id);
  Result<void> deny_device(std::string_view user_code);
  // Rotates the pair: the refresh token sent is spent.
  Result<api::Tokens> refresh_tokens(const api::RefreshRequest& request);
  Result<Caller> authenticate(std::string_view access_token) const;
  Result<api::DeviceContextResponse> device_context(std::string_view access_token) const;

  // ---- backup sets ----
  Result<std::vector<api::BackupSet>> list_backup_sets(std::string_view access_token,
                                                       SetScope scope) const;
  Result<api::BackupSet> create_backup_set(std::string_view access_token,
                                           const api::CreateRemoteBackupSet& set);
  Result<api::BackupSet> update_backup_set(std::string_view access_token, std::string_view set_id,
                                           const api::UpdateRemoteBackupSet& changes);
  // 409 "snapshots_protected" while one of its restore points is immutable.
  Result<void> delete_backup_set(std::string_view access_token, std::string_view set_id);

  // ---- restore points ----
  // Idempotent on `local_snapshot_id` within a set: a known one answers the
  // existing restore point with its current status.
  Result<api::CreateSnapshotResponse> create_restore_point(std::string_view access_token,
                                                           std::string_view set_id,
                                                           const api::CreateSnapshotRequest& request);
  Result<void> finish_restore_point(std::string_view access_token, std::string_view snapshot_id,
                                    const api::FinishSnapshotRequest& request);
  Result<void> heartbeat(std::string_view access_token, std::string_view snapshot_id);
  Result<api::Snapshot> get_restore_point(std::string_view access_token,
                                          std::string_view snapshot_id) const;
  Result<std::vector<api::Snapshot>> list_restore_points(std::string_view access_token,
                                                         std::string_view set_id,
                                                         const PageRequest& page) const;
  // 409 "snapshot_immutable" while the restore point is immutable.
  Result<void> delete_restore_point(std::string_view access_token, std::string_view snapshot_id);

  // ---- chunks, storage and manifests ----
  // Deduplicates by plain hash per subscriber and client master key id.
  Result<api::ChunkPlanResponse> plan_chunks(std::string_view access_token,
                                             std::string_view snapshot_id,
                                             const api::ChunkPlanRequest& request);
  Result<void> storage_put(const StorageRequest& request);
  // The same; a kept body is moved in rather than copied.
  Result<void> storage_put(StorageRequest&& request);
  Result<std::string> storage_get(const StorageRequest& request) const;
  // The same, the stored body itself (it never changes once stored).
  Result<std::shared_ptr<const std::string_view>> storage_get_shared(const StorageRequest& request) const;
  // Every chunk referenced must be stored for the restore point's key.
  Result<void> register_manifest(std::string_view access_token, std::string_view snapshot_id,
                                 const api::ManifestRequest& request);
  // `path` empty or "/" is the top level.
  Result<api::SnapshotTreeResponse> snapshot_tree(std::string_view access_token,
                                                  std::string_view snapshot_id,
                                                  std::optional<std::string_view> path,
                                                  bool recursive) const;

  // ---- restore ----
  Result<api::RestoreUrlsResponse> restore_urls(std::string_view access_token,
                                                const api::RestoreUrlsRequest& request) const;
  Result<api::RestoreUrlResponse> restore_url(std::string_view access_token,
                                              std::string_view file_id,
                                              const api::RestoreUrlRequest& request) const;

  // ---- key store ----
  Result<std::vector<api::Entry>> list_keys(std::string_view access_token) const;
  // The entry stored under the id. 409 "key_conflict" when the id already
  // holds another key.
  Result<api::Entry> put_key(std::string_view access_token, std::string_view key_id,
                             const api::KeyDeposit& deposit);

  // ---- organisation policies and device events ----
  // Adds or replaces a policy of an organisation subscriber and tells its
  // devices with a "policies.invalidated" event. A policy without an id gets
  // one, and version 0 is stored as 1. False for an unknown organisation.
  bool put_org_policy(api::OrgPolicy policy);
  bool remove_org_policy(std::string_view policy_id);
  Result<api::OrgPoliciesResponse> org_policies(std::string_view access_token) const;
  // REQUIRES: `device_id` is a device the service knows; otherwise ignored.
  void push_device_event(std::string_view device_id, std::string event,
                         std::optional<core::json::Value> payload = std::nullopt);
  Result<api::PollResponse> poll_device_events(std::string_view access_token, std::uint64_t since,
                                               std::uint32_t max) const;

  // ---- set-up and inspection for tests ----
  // Restore points created from now on are immutable for `duration`.
  void set_immutability(std::chrono::seconds duration);
  // The body stored for a chunk, when one was uploaded.
  std::optional<std::string> stored_chunk_body(std::string_view chunk_id) const;
  // Every uploaded chunk of every subscriber and key id, in upload order.
  std::vector<StoredChunk> stored_chunks() const;

 private:
  core::Clock& clock_;
  const UrlSigner signer_;
  mutable std::mutex mutex_;
  std::unique_ptr<ModelState> state_;
};

}  // namespace ormavel::cloudsim
