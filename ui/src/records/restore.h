// Restore points, their file listings and the restore request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "ormavel/core/json/record.h"

namespace ormavel::ui {

namespace json = core::json;

// One restore point of a plan, carrying the plan's id and name with its creation time, size, file
// count and status.
struct Snapshot {
  std::string id;
  std::string backup_set_id;
  std::string backup_set_name;
  std::string created_at;
  std::uint64_t total_size = 0;
  std::uint64_t file_count = 0;
  std::string status;
};

// One item of a snapshot's file listing. is_dir marks folders, and modified is optional.
struct FileEntry {
  std::string path;
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::optional<std::string> modified;
};

// What to restore: a snapshot id, the chosen paths inside it and the folder to restore into.
struct RestoreRequest {
  std::string snapshot_id;
  std::vector<std::string> paths;
  std::string target_path;
};

// Seven keys matching the member names, none with options.
inline auto json_record(std::type_identity<Snapshot>) {
  using T = Snapshot;
  return json::record<T>("Snapshot", json::field("id", &T::id), json::field("backup_set_id", &T::backup_set_id),
                         json::field("backup_set_name", &T::backup_set_name),
                         json::field("created_at", &T::created_at), json::field("total_size", &T::total_size),
                         json::field("file_count", &T::file_count), json::field("status", &T::status));
}

// modified is std::optional but carries no defaulted option here.
inline auto json_record(std::type_identity<FileEntry>) {
  using T = FileEntry;
  return json::record<T>("FileEntry", json::field("path", &T::path), json::field("name", &T::name),
                         json::field("is_dir", &T::is_dir), json::field("size", &T::size),
                         json::field("modified", &T::modified));
}

// The three keys of the restore body, in member order.
inline auto json_record(std::type_identity<RestoreRequest>) {
  using T = RestoreRequest;
  return json::record<T>("RestoreRequest", json::field("snapshot_id", &T::snapshot_id),
                         json::field("paths", &T::paths), json::field("target_path", &T::target_path));
}

}  // namespace ormavel::ui
