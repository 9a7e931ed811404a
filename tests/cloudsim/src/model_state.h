// The records CloudModel keeps, shared by its source files. Every function
// here expects the model's mutex to be held by its caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <functional>
#include <utility>
#include <unordered_map>
#include <vector>

#include "body_store.h"
#include "ormavel/cloudsim/cloud_model.h"

namespace ormavel::cloudsim {

using WallTime = std::chrono::system_clock::time_point;

// "2026-12-15T03:41:09+00:00": whole seconds, numeric zero offset.
std::string rfc3339(WallTime time);
ServiceError snapshot_finished();
bool is_lower_hex_digest(std::string_view text);

struct Subscriber {
  SubscriberSetup setup;
  std::uint64_t used_bytes = 0;
};

struct Device {
  std::string subscriber_id;
  std::string user_id;
  api::DeviceStartRequest registration;
  std::vector<api::PollEvent> events;
};

struct SignIn {
  enum class Phase { Pending, Approved, Denied };
  std::string user_code;
  api::DeviceStartRequest request;
  WallTime expires_at;
  Phase phase = Phase::Pending;
  std::string device_id;  // once approved
};

struct Session {
  std::string device_id;
  WallTime expires_at;
};

struct BackupSet {
  std::string subscriber_id;
  std::string device_id;
  api::CreateRemoteBackupSet fields;
  std::string status = "active";
  std::uint64_t sequence = 0;
};

struct StoredManifestFile {
  api::ManifestFile entry;
  std::string file_id;  // files only
};

struct SnapshotTree;

struct RestorePoint {
  std::string set_id;
  api::CreateSnapshotRequest request;
  std::string status = "running";
  WallTime immutable_until;
  std::optional<std::string> end_time;
  api::SnapshotStats stats;
  std::optional<std::string> error_message;
  std::optional<WallTime> last_heartbeat;
  std::optional<std::vector<StoredManifestFile>> manifest;
  // The manifest's tree, built at its first listing and dropped with a new manifest.
  std::shared_ptr<const SnapshotTree> tree;
};

// Chunks are content-addressed per subscriber and client master key id.
using ChunkKey = std::tuple<std::string, std::string, std::string>;  // subscriber, key id, hash

struct Chunk {
  ChunkKey key;
  std::uint64_t size = 0;
  std::shared_ptr<const std::string_view> body;  // set once uploaded; shared with the answers serving it
  std::optional<WallTime> stored_at;
  std::uint64_t upload_sequence = 0;  // orders the uploads
};

// A string hash that looks a std::string key up by a string_view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
// The chunks of one subscriber under one key id by content hash, as entries of
// ModelState::chunks (whose nodes stay where they are).
using ChunksByHash =
    std::unordered_map<std::string, std::map<std::string, Chunk>::iterator, TextHash, std::equal_to<>>;

struct FileRef {
  std::string snapshot_id;
  std::size_t index = 0;  // into the restore point's manifest
};

struct ModelState {
  ModelOptions options;
  BodyStore bodies;
  std::uint64_t next_sequence = 1;

  std::map<std::string, Subscriber> subscribers;
  std::map<std::string, api::User> users;
  std::map<std::string, std::string> user_subscriber;  // user id -> subscriber id
  std::map<std::string, Device> devices;
  std::map<std::string, SignIn> sign_ins;  // by device code
  std::map<std::string, Session> access_tokens;
  std::map<std::string, Session> refresh_tokens;
  std::map<std::string, BackupSet> sets;
  std::map<std::string, RestorePoint> restore_points;
  std::map<std::string, Chunk> chunks;  // by chunk id
  std::map<std::pair<std::string, std::string>, ChunksByHash> chunk_ids;  // (subscriber, key id) -> hash -> chunk
  std::map<std::string, FileRef> files;                            // by file id
  std::map<std::string, std::map<std::string, std::string>> keys;  // subscriber -> id -> key
  std::map<std::string, api::OrgPolicy> policies;
  std::uint64_t next_event_id = 1;

  // The caller of a valid, unexpired access token.
  Result<Caller> caller(std::string_view access_token, WallTime now) const;
  struct PointAccess {
    Caller caller;
    RestorePoint* point;
  };
  // The caller of `access_token` and the restore point `id` it may reach:
  // one of a set of its subscriber.
  Result<PointAccess> restore_point_for(std::string_view access_token, std::string_view id,
                                        WallTime now);
  struct SetAccess {
    Caller caller;
    const std::string* id;
    BackupSet* set;
  };
  // The caller of `access_token` and the set `id` of its subscriber, unless
  // the set is deleted.
  Result<SetAccess> set_for(std::string_view access_token, std::string_view id, WallTime now);
  // The same, for a set the caller may write to: its own device's, with an
  // active subscription.
  Result<SetAccess> writable_set_for(std::string_view access_token, std::string_view id,
                                     WallTime now);
  const std::string& key_id_of(const RestorePoint& point) const;
  void push_event(Device& device, std::string event, std::optional<core::json::Value> payload);
  // Queues `event` for every device of the subscriber.
  void tell_devices(const std::string& subscriber_id, const std::string& event);
  std::string signed_url(const UrlSigner& signer, std::string_view method,
                         std::string_view chunk_id, WallTime expires) const;
};

}  // namespace ormavel::cloudsim
