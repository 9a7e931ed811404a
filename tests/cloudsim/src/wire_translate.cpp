/*
 * Translates between the core::api wire records and the model's plain value types. from_wire
 * overloads turn incoming requests into model inputs, and to_wire overloads turn model answers
 * into the records sent back, recursing through tree nodes and copying nested lists. Optional
 * members pass through map_optional, so an absent value stays absent and never becomes a
 * default-built record. Most conversions are positional brace initializations, so reordering the
 * members of either side's struct silently shifts values between fields of the same type.
 */
#include "wire_translate.h"

#include <optional>
#include <string>

#include "ormavel/core/json/value.h"

namespace ormavel::cloudsim::wire {
namespace {

// Applies convert only when a value is present. The optional's element type is deduced from
// convert's return type, so an optional<api::RetentionPolicy> passed through retention_from
// becomes an optional<Retention>.
template <class T, class F>
auto map_optional(const std::optional<T>& value, F convert)
    -> std::optional<decltype(convert(*value))> {
  if (!value) return std::nullopt;
  return convert(*value);
}

Schedule schedule_from(const api::Schedule& s) {
  return Schedule{s.mode, s.scan_interval_seconds, s.schedule_type, s.schedule_time,
                  s.run_missed_schedule};
}

api::Schedule schedule_to(const Schedule& s) {
  return api::Schedule{s.mode, s.scan_interval_seconds, s.schedule_type, s.schedule_time,
                       s.run_missed_schedule};
}

Retention retention_from(const api::RetentionPolicy& r) {
  return Retention{r.keep_last, r.keep_daily, r.keep_monthly};
}

// Templated on the target because api::RetentionPolicy and api::PolicyRetentionConfig are both
// built from the same three keep counts.
template <class R>
R retention_to(const Retention& r) {
  return R{r.keep_last, r.keep_daily, r.keep_monthly};
}

SnapshotStats stats_from(const api::SnapshotStats& s) {
  return SnapshotStats{s.total_files,        s.total_bytes,     s.new_bytes,
                       s.deduplicated_bytes, s.uploaded_chunks, s.existing_chunks};
}

api::SnapshotStats stats_to(const SnapshotStats& s) {
  return api::SnapshotStats{s.total_files,        s.total_bytes,     s.new_bytes,
                            s.deduplicated_bytes, s.uploaded_chunks, s.existing_chunks};
}

// Matching is exact. Any other word, including an empty one or "Windows" with a capital letter,
// falls through to Any.
api::PolicyPlatform platform_to(const std::string& word) {
  if (word == "windows") return api::PolicyPlatform::Windows;
  if (word == "macos") return api::PolicyPlatform::Macos;
  if (word == "linux") return api::PolicyPlatform::Linux;
  return api::PolicyPlatform::Any;
}

// Copies one node and recurses into its children. children starts absent and is set only when the
// node has a child list, so a present but empty list stays present and empty on the wire.
api::FileEntry tree_node_to(const TreeNode& n) {
  api::FileEntry e{n.id, n.name, n.path, n.type, n.size, n.mtime, n.mode, n.file_id, std::nullopt};
  if (n.children) {
    e.children.emplace();
    for (const TreeNode& child : *n.children) e.children->push_back(tree_node_to(child));
  }
  return e;
}

}  // namespace

DeviceStart from_wire(const api::DeviceStartRequest& r) {
  return DeviceStart{r.device_name, r.platform, r.client_version, r.hardware_fingerprint};
}

// The nested schedule is always converted, while retention is mapped only when present. The
// encryption record's key id and scheme are lifted to top-level fields of NewBackupSet.
NewBackupSet from_wire(const api::CreateRemoteBackupSet& r) {
  return NewBackupSet{r.device_id,
                      r.name,
                      r.paths,
                      r.exclude_patterns,
                      schedule_from(r.schedule),
                      map_optional(r.retention, retention_from),
                      r.encryption.scheme,
                      r.encryption.client_master_key_id,
                      r.org_policy_id,
                      r.org_policy_version};
}

// Schedule and retention are converted only when present; every other field is copied as it
// stands.
BackupSetChanges from_wire(const api::UpdateRemoteBackupSet& r) {
  return BackupSetChanges{r.name,
                          r.paths,
                          r.exclude_patterns,
                          map_optional(r.schedule, schedule_from),
                          map_optional(r.retention, retention_from),
                          r.status,
                          r.org_policy_id,
                          r.org_policy_version};
}

NewRestorePoint from_wire(const api::CreateSnapshotRequest& r) {
  return NewRestorePoint{r.local_snapshot_id, r.start_time, r.snapshot_type, r.base_snapshot_id};
}

RestorePointFinish from_wire(const api::FinishSnapshotRequest& r) {
  return RestorePointFinish{r.status, r.end_time, map_optional(r.stats, stats_from),
                            r.error_message};
}

// Keeps the request's order, carrying each chunk's local id, hash and size.
std::vector<PlannedChunk> from_wire(const api::ChunkPlanRequest& r) {
  std::vector<PlannedChunk> out;
  for (const auto& c : r.chunks) out.push_back(PlannedChunk{c.local_id, c.hash, c.size});
  return out;
}

// A file's chunk references are rebuilt only when the request lists them, so an absent list and an
// empty one stay distinct.
std::vector<ManifestFile> from_wire(const api::ManifestRequest& r) {
  std::vector<ManifestFile> out;
  for (const auto& f : r.files) {
    ManifestFile file{f.path, f.type, f.size, f.mtime, f.mode, f.hash, std::nullopt};
    if (f.chunks) {
      file.chunks.emplace();
      for (const auto& c : *f.chunks) file.chunks->push_back(ChunkRef{c.chunk_id, c.offset, c.length});
    }
    out.push_back(std::move(file));
  }
  return out;
}

api::LaravelStartResponse to_wire(const DeviceStartAnswer& a) {
  return api::LaravelStartResponse{a.device_code, a.user_code, a.verification_uri, a.expires_in,
                                   a.interval};
}

// The user and subscriber ids are wrapped into IdText only when those records are present; the
// status, device id and token fields are copied as they are.
api::LaravelPollResponse to_wire(const DevicePollAnswer& a) {
  api::LaravelPollResponse r;
  r.status = a.status;
  r.device_id = a.device_id;
  r.access_token = a.access_token;
  r.refresh_token = a.refresh_token;
  r.user = map_optional(a.user, [](const UserRecord& u) {
    return api::User{api::IdText{u.id}, u.email, u.name};
  });
  r.organization_id = a.organization_id;
  r.subscriber = map_optional(a.subscriber, [](const SubscriberRef& s) {
    return api::SubscriberRef{s.type, api::IdText{s.id}};
  });
  return r;
}

api::Tokens to_wire(const TokenPair& a) { return api::Tokens{a.access_token, a.refresh_token}; }

// The organization is optional, while the device, user, subscriber and subscription records are
// always filled.
api::DeviceContextResponse to_wire(const DeviceContext& a) {
  api::DeviceContextResponse r;
  r.device = api::DeviceContextDevice{a.device_id};
  r.user = api::DeviceContextUser{api::IdText{a.user.id}, a.user.email, a.user.name};
  r.organization = map_optional(a.organization, [](const DeviceContext::Organization& o) {
    return api::DeviceContextOrganization{o.id, o.name, o.quota_bytes};
  });
  r.subscriber = api::DeviceContextSubscriber{a.subscriber.type, a.subscriber.name,
                                              api::IdText{a.subscriber.id}};
  r.subscription = api::DeviceContextSubscription{
      a.subscription.quota_bytes, a.subscription.used_bytes, a.subscription.retention_days_min,
      a.subscription.retention_days_max};
  return r;
}

// Schedule, retention, last snapshot and device are each emitted only when the view holds them.
api::BackupSet to_wire(const BackupSetView& a) {
  api::BackupSet r;
  r.id = a.id;
  r.device_id = a.device_id;
  r.name = a.name;
  r.paths = a.paths;
  r.exclude_patterns = a.exclude_patterns;
  r.schedule = map_optional(a.schedule, schedule_to);
  r.retention = map_optional(a.retention, retention_to<api::RetentionPolicy>);
  r.status = a.status;
  r.last_snapshot_at = a.last_snapshot_at;
  r.last_snapshot = map_optional(a.last_snapshot, [](const BackupSetView::LastSnapshot& s) {
    return api::BackupSetLastSnapshot{s.id, s.status, s.start_time, s.end_time};
  });
  r.client_master_key_id = a.client_master_key_id;
  r.org_policy_id = a.org_policy_id;
  r.org_policy_version = a.org_policy_version;
  r.device = map_optional(a.device, [](const BackupSetView::Device& d) {
    return api::BackupSetDevice{d.id, d.name, d.hostname, d.platform};
  });
  return r;
}

api::CreateSnapshotResponse to_wire(const CreatedRestorePoint& a) {
  return api::CreateSnapshotResponse{a.id, a.status, a.immutable_until};
}

api::Snapshot to_wire(const RestorePointView& a) {
  return api::Snapshot{a.id,         a.backup_set_id, a.local_snapshot_id, a.snapshot_type,
                       a.status,     a.start_time,    a.end_time,          a.immutable_until,
                       stats_to(a.stats)};
}

// Existing chunks keep their locations in order. The summary counts are copied from the model, not
// recounted from the two lists.
api::ChunkPlanResponse to_wire(const ChunkPlan& a) {
  api::ChunkPlanResponse r;
  for (const ExistingChunk& e : a.existing) {
    api::ExistingChunk chunk{e.local_id, e.chunk_id, e.hash, e.size, {}};
    for (const ChunkLocation& l : e.locations)
      chunk.locations.push_back(api::ChunkLocation{l.storage_server_id, l.endpoint, l.verified_at});
    r.existing.push_back(std::move(chunk));
  }
  for (const UploadTarget& u : a.upload) {
    r.upload.push_back(api::ChunkUploadTarget{u.local_id, u.chunk_id, u.hash, u.size, u.chunk_url,
                                              u.storage_server_id, u.method, u.headers});
  }
  r.summary = api::ChunkPlanSummary{a.summary.existing_count, a.summary.upload_count,
                                    a.summary.total_count};
  return r;
}

// Only the top-level entries are walked here; tree_node_to carries their nested children.
api::SnapshotTreeResponse to_wire(const TreeAnswer& a) {
  api::SnapshotTreeResponse r{a.path, {}};
  for (const TreeNode& n : a.entries) r.entries.push_back(tree_node_to(n));
  return r;
}

api::RestoreUrlResponse to_wire(const RestoreDescriptor& a) {
  api::RestoreUrlResponse r{a.hash, a.mtime, a.mode, a.file_id, a.path, a.size, {}, a.expires_at};
  for (const RestoreChunk& c : a.chunks)
    r.chunks.push_back(api::RestoreChunkUrl{c.chunk_id, c.hash, c.offset, c.length, c.url, c.headers});
  return r;
}

api::Entry to_wire(const KeyEntry& a) { return api::Entry{a.key_id, a.key}; }

api::OrgPolicy to_wire(const OrgPolicy& a) {
  api::OrgPolicy r;
  r.id = a.id;
  r.organization_id = a.organization_id;
  r.name = a.name;
  r.description = a.description;
  r.version = a.version;
  // Platform words pass through platform_to, so a rule with an unknown platform word goes out as
  // applying to Any.
  for (const PolicyRule& rule : a.rules)
    r.rules.push_back(
        api::PolicyRule{rule.path, rule.mandatory, rule.backup_if_exists, platform_to(rule.platform)});
  r.exclude_patterns = a.exclude_patterns;
  // The default schedule on the wire carries only the mode and the scan interval of the model's
  // schedule.
  r.default_schedule =
      api::PolicyScheduleConfig{a.default_schedule.mode, a.default_schedule.scan_interval_seconds};
  r.default_retention = map_optional(a.default_retention, retention_to<api::PolicyRetentionConfig>);
  r.is_active = a.is_active;
  return r;
}

api::PollResponse to_wire(const EventPage& a) {
  api::PollResponse r{{}, a.cursor};
  for (const DeviceEvent& e : a.events) {
    api::PollEvent event{e.id, e.event, std::nullopt};
    // The model only stores payloads that it was handed as JSON text.
    if (e.payload_json) {
      // A payload that does not parse is dropped, and the event is still sent, without a payload,
      // rather than failing the page.
      if (auto value = core::json::parse(*e.payload_json)) event.payload = std::move(*value);
    }
    r.events.push_back(std::move(event));
  }
  return r;
}

}  // namespace ormavel::cloudsim::wire
