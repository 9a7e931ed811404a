// Restore points ("snapshots" on the wire): the bodies that create and finish
// one, the record the service returns, and the file tree of a restore point.
// Times received are kept as the text received.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ormavel/core/api/wire.h"

namespace ormavel::core::api {

// Written with all six keys. Read leniently inside `Snapshot` (see its codec):
// absent keys are 0, and a stats value of any wrong shape reads as all zeros.
struct SnapshotStats {
  std::uint64_t total_files = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t new_bytes = 0;
  std::uint64_t deduplicated_bytes = 0;
  std::uint64_t uploaded_chunks = 0;
  std::uint64_t existing_chunks = 0;
  bool operator==(const SnapshotStats&) const = default;
};

struct Snapshot {
  std::string id;
  std::string backup_set_id;  // absent: empty; null refused
  std::optional<std::string> local_snapshot_id;
  std::optional<std::string> snapshot_type;
  std::string status;      // absent: empty; null refused
  std::string start_time;  // absent or null: empty
  std::optional<std::string> end_time;
  std::optional<std::string> immutable_until;
  SnapshotStats stats;
};

struct CreateSnapshotRequest {
  std::string local_snapshot_id;
  std::string start_time;
  std::string snapshot_type = "full";
  std::optional<std::string> base_snapshot_id;
};

// Named "Response" in refusals; all three keys required, null refused.
struct CreateSnapshotResponse {
  std::string id;
  std::string status;
  std::string immutable_until;
};

struct FinishSnapshotRequest {
  std::string status;  // "uploading", "completed", "skipped" or "failed"
  std::optional<std::string> end_time;
  std::optional<SnapshotStats> stats;
  std::optional<std::string> error_message;
};

struct FileEntry {
  std::string id;  // absent: empty
  std::string name;
  std::string path;  // absent: empty
  std::string type;  // "file", "directory" or any other word
  std::optional<std::uint64_t> size;
  std::optional<std::string> mtime;
  std::optional<std::string> mode;
  std::optional<std::string> file_id;
  std::optional<std::vector<FileEntry>> children;

  bool is_dir() const { return type == "directory"; }
};

struct SnapshotTreeResponse {
  std::string path;
  std::vector<FileEntry> entries;
};

// RFC 3339 UTC with the offset "+00:00"; a fraction of 3, 6 or 9 digits only
// when the sub-second part is not zero.
std::string wire_time(std::chrono::system_clock::time_point time);

// The path of an entry named `name` listed under directory `dir`: "/" + name
// under "" or "/", else `dir` without trailing slashes, "/" and name.
std::string tree_entry_path(std::string_view dir, std::string_view name);

constexpr auto json_record(std::type_identity<Snapshot>) {
  using R = Snapshot;
  return json::record<R>("Snapshot", json::field("id", &R::id),
                         json::field("backup_set_id", &R::backup_set_id, wire::kDefault),
                         json::field("local_snapshot_id", &R::local_snapshot_id, wire::kOptional),
                         json::field("snapshot_type", &R::snapshot_type, wire::kOptional),
                         json::field("status", &R::status, wire::kDefault),
                         json::field("start_time", &R::start_time, wire::kNullAsDefault),
                         json::field("end_time", &R::end_time, wire::kOptional),
                         json::field("immutable_until", &R::immutable_until, wire::kOptional),
                         json::field("stats", &R::stats, wire::kDefault));
}

constexpr auto json_record(std::type_identity<CreateSnapshotRequest>) {
  using R = CreateSnapshotRequest;
  return json::record<R>("CreateSnapshotRequest", json::field("local_snapshot_id", &R::local_snapshot_id),
                         json::field("start_time", &R::start_time),
                         json::field("snapshot_type", &R::snapshot_type),
                         json::field("base_snapshot_id", &R::base_snapshot_id, wire::kOptional));
}

constexpr auto json_record(std::type_identity<CreateSnapshotResponse>) {
  using R = CreateSnapshotResponse;
  return json::record<R>("Response", json::field("id", &R::id), json::field("status", &R::status),
                         json::field("immutable_until", &R::immutable_until));
}

constexpr auto json_record(std::type_identity<FinishSnapshotRequest>) {
  using R = FinishSnapshotRequest;
  return json::record<R>("FinishSnapshotRequest", json::field("status", &R::status),
                         json::field("end_time", &R::end_time, wire::kOptional),
                         json::field("stats", &R::stats, wire::kOptional),
                         json::field("error_message", &R::error_message, wire::kOptional));
}

constexpr auto json_record(std::type_identity<FileEntry>) {
  using R = FileEntry;
  return json::record<R>("FileEntry", json::field("id", &R::id, wire::kDefault),
                         json::field("name", &R::name), json::field("path", &R::path, wire::kDefault),
                         json::field("type", &R::type), json::field("size", &R::size, wire::kOptional),
                         json::field("mtime", &R::mtime, wire::kOptional),
                         json::field("mode", &R::mode, wire::kOptional),
                         json::field("file_id", &R::file_id, wire::kOptional),
                         json::field("children", &R::children, wire::kOptional));
}

constexpr auto json_record(std::type_identity<SnapshotTreeResponse>) {
  return json::record<SnapshotTreeResponse>("SnapshotTreeResponse",
                                            json::field("path", &SnapshotTreeResponse::path),
                                            json::field("entries", &SnapshotTreeResponse::entries));
}

}  // namespace ormavel::core::api

namespace ormavel::core::json {

template <>
struct Codec<api::SnapshotStats> {
  static bool read(Decoder& d, api::SnapshotStats& out);
  static void write(Writer& w, const api::SnapshotStats& value);
};

}  // namespace ormavel::core::json
