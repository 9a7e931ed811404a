// The requests and answers of the simulated cloud service as plain values.
// Field names follow the keys of the service's JSON records; optional fields
// are the ones a record may leave out. The HTTP layer translates wire records
// to and from these.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ormavel::cloudsim {

using Headers = std::map<std::string, std::string>;

// ---- accounts and sign-in ----

struct SubscriberSpec {
  std::string type = "user";  // "user" or "organization"
  std::string name{};
  std::uint64_t quota_bytes = 0;  // 0: no limit
  bool subscription_active = true;
  std::optional<std::uint32_t> retention_days_min{};
  std::optional<std::uint32_t> retention_days_max{};
};

struct DeviceStart {
  std::string device_name;
  std::string platform;
  std::string client_version;
  std::string hardware_fingerprint;
};

struct DeviceStartAnswer {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  double expires_in = 0;
  std::uint64_t interval = 0;
};

struct UserRecord {
  std::string id;
  std::string email;
  std::string name;
};

struct SubscriberRef {
  std::string type;
  std::string id;
};

// A 2xx poll answer; "denied", "expired" and unknown codes are errors.
struct DevicePollAnswer {
  std::string status;  // "pending" or "approved"
  std::optional<std::string> device_id;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<UserRecord> user;
  std::optional<std::string> organization_id;
  std::optional<SubscriberRef> subscriber;
};

struct TokenPair {
  std::string access_token;
  std::string refresh_token;
};

// Who a valid access token speaks for.
struct Caller {
  std::string device_id;
  std::string user_id;
  std::string subscriber_id;
};

struct DeviceContext {
  std::string device_id;
  UserRecord user;
  struct Organization {
    std::string id;
    std::string name;
    std::uint64_t quota_bytes = 0;
  };
  std::optional<Organization> organization;  // for an organisation subscriber
  struct Subscriber {
    std::string type;
    std::string name;
    std::string id;
  } subscriber;
  struct Subscription {
    std::uint64_t quota_bytes = 0;
    std::uint64_t used_bytes = 0;
    std::optional<std::uint32_t> retention_days_min;
    std::optional<std::uint32_t> retention_days_max;
  } subscription;
};

// ---- backup sets ----

struct Schedule {
  std::string mode;
  std::uint64_t scan_interval_seconds = 0;
  std::optional<std::string> schedule_type;
  std::optional<std::string> schedule_time;
  bool run_missed_schedule = false;
};

struct Retention {
  std::optional<std::uint32_t> keep_last;
  std::optional<std::uint32_t> keep_daily;
  std::optional<std::uint32_t> keep_monthly;
};

struct NewBackupSet {
  std::string device_id;
  std::string name;
  std::vector<std::string> paths;
  std::vector<std::string> exclude_patterns;
  Schedule schedule;
  std::optional<Retention> retention;
  std::string encryption_scheme = "v1";
  std::string client_master_key_id;
  std::optional<std::string> org_policy_id;
  std::optional<std::uint32_t> org_policy_version;
};

struct BackupSetChanges {
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> paths;
  std::optional<std::vector<std::string>> exclude_patterns;
  std::optional<Schedule> schedule;
  std::optional<Retention> retention;
  std::optional<std::string> status;  // "active" or "paused"
  std::optional<std::string> org_policy_id;
  std::optional<std::uint32_t> org_policy_version;
};

struct BackupSetView {
  std::string id;
  std::optional<std::string> device_id;
  std::string name;
  std::vector<std::string> paths;
  std::vector<std::string> exclude_patterns;
  std::optional<Schedule> schedule;
  std::optional<Retention> retention;
  std::string status;  // "active", "paused" or "deleted"
  std::optional<std::string> last_snapshot_at;
  struct LastSnapshot {
    std::string id;
    std::string status;
    std::optional<std::string> start_time;
    std::optional<std::string> end_time;
  };
  std::optional<LastSnapshot> last_snapshot;
  std::optional<std::string> client_master_key_id;
  std::optional<std::string> org_policy_id;
  std::optional<std::uint32_t> org_policy_version;
  struct Device {
    std::string id;
    std::string name;
    std::optional<std::string> hostname;
    std::optional<std::string> platform;
  };
  std::optional<Device> device;
};

enum class SetScope { Device, Subscriber };

// ---- restore points ----

struct NewRestorePoint {
  std::string local_snapshot_id;
  std::string start_time;
  std::string snapshot_type = "full";
  std::optional<std::string> base_snapshot_id;
};

struct CreatedRestorePoint {
  std::string id;
  std::string status;
  std::string immutable_until;
};

struct SnapshotStats {
  std::uint64_t total_files = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t new_bytes = 0;
  std::uint64_t deduplicated_bytes = 0;
  std::uint64_t uploaded_chunks = 0;
  std::uint64_t existing_chunks = 0;
  bool operator==(const SnapshotStats&) const = default;
};

struct RestorePointFinish {
  std::string status;  // "uploading", "completed", "skipped" or "failed"
  std::optional<std::string> end_time;
  std::optional<SnapshotStats> stats;
  std::optional<std::string> error_message;
};

struct RestorePointView {
  std::string id;
  std::string backup_set_id;
  std::optional<std::string> local_snapshot_id;
  std::optional<std::string> snapshot_type;
  std::string status;
  std::string start_time;
  std::optional<std::string> end_time;
  std::optional<std::string> immutable_until;
  SnapshotStats stats;
};

// Keyset paging, newest first: a page holds the restore points that sort
// after the cursor (start time `before`, then id `before_id`).
struct PageRequest {
  std::uint32_t limit = 100;
  std::optional<std::string> before;
  std::optional<std::string> before_id;
};

// ---- chunks and manifests ----

struct PlannedChunk {
  std::string local_id;
  std::string hash;  // SHA-256 of the plain bytes, lowercase hex
  std::uint64_t size = 0;
};

struct ChunkLocation {
  std::string storage_server_id;
  std::string endpoint;
  std::optional<std::string> verified_at;
};

struct ExistingChunk {
  std::string local_id;
  std::string chunk_id;
  std::string hash;
  std::uint64_t size = 0;
  std::vector<ChunkLocation> locations;
};

struct UploadTarget {
  std::string local_id;
  std::string chunk_id;
  std::string hash;
  std::uint64_t size = 0;
  std::string chunk_url;  // signed, expiring
  std::string storage_server_id;
  std::string method = "PUT";
  Headers headers;
};

struct ChunkPlan {
  std::vector<ExistingChunk> existing;
  std::vector<UploadTarget> upload;
  struct Summary {
    std::uint64_t existing_count = 0;
    std::uint64_t upload_count = 0;
    std::uint64_t total_count = 0;
  } summary;
};

// One request to a storage address as the HTTP layer received it.
struct StorageRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::optional<std::uint64_t> content_length;
  std::optional<std::string> chunk_hash;  // the "X-Chunk-Hash" header
  std::string body;
};

struct ChunkRef {
  std::string chunk_id;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct ManifestFile {
  std::string path;
  std::string type;  // "file", "directory" or "symlink"
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::string mode;
  std::optional<std::string> hash;
  std::optional<std::vector<ChunkRef>> chunks;
};

struct TreeNode {
  std::string id;
  std::string name;
  std::string path;
  std::string type;
  std::optional<std::uint64_t> size;
  std::optional<std::string> mtime;
  std::optional<std::string> mode;
  std::optional<std::string> file_id;
  std::optional<std::vector<TreeNode>> children;  // only when asked recursively
};

struct TreeAnswer {
  std::string path;
  std::vector<TreeNode> entries;
};

// ---- restore ----

struct RestoreChunk {
  std::string chunk_id;
  std::optional<std::string> hash;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string url;  // signed, expiring GET
  Headers headers;
};

struct RestoreDescriptor {
  std::optional<std::string> hash;
  std::optional<std::int64_t> mtime;
  std::optional<std::string> mode;
  std::string file_id;
  std::string path;
  std::uint64_t size = 0;
  std::vector<RestoreChunk> chunks;
  std::string expires_at;
};

// ---- keys, policies, events ----

struct KeyEntry {
  std::string key_id;
  std::string key;  // standard Base64 of 32 bytes
  bool operator==(const KeyEntry&) const = default;
};

struct PolicyRule {
  std::string path;
  bool mandatory = true;
  bool backup_if_exists = true;
  std::string platform = "any";
};

struct OrgPolicy {
  std::string id;
  std::string organization_id;
  std::string name;
  std::optional<std::string> description;
  std::uint32_t version = 1;
  std::vector<PolicyRule> rules;
  std::vector<std::string> exclude_patterns;
  struct DefaultSchedule {
    std::string mode;
    std::uint64_t scan_interval_seconds = 0;
  } default_schedule;
  std::optional<Retention> default_retention;
  bool is_active = true;
};

struct DeviceEvent {
  std::uint64_t id = 0;
  std::string event;
  std::optional<std::string> payload_json;  // any JSON value, as text
};

struct EventPage {
  std::vector<DeviceEvent> events;
  std::uint64_t cursor = 0;
};

}  // namespace ormavel::cloudsim
