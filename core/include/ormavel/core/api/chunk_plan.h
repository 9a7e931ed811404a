// The chunk plan (which chunks the service holds, where to upload the others)
// and the manifest of a restore point. Requests are only written, answers only read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "ormavel/core/api/wire.h"

namespace ormavel::core::api {

// Two chunks with the same plain bytes at different file ranges share `hash` but differ in
// `local_id`. `local_id` is the key that pairs each plan answer entry with its request entry.
struct PlannedChunk {
  std::string local_id;  // digest of the chunk's file range within the run
  std::string hash;      // digest of the plain bytes
  std::uint64_t size = 0;
  // The defaulted comparison checks `local_id`, `hash` and `size` in declaration order; all three
  // must match.
  bool operator==(const PlannedChunk&) const = default;
};

struct ChunkPlanRequest {
  std::vector<PlannedChunk> chunks;
};

struct ChunkLocation {
  std::string storage_server_id;
  std::string endpoint;
  std::optional<std::string> verified_at;
};

// `local_id`, `chunk_id`, `hash` and `size` carry no option in the record; only `locations` uses
// wire::kDefault.
struct ExistingChunk {
  std::string local_id;
  std::string chunk_id;
  std::string hash;
  std::uint64_t size = 0;
  std::vector<ChunkLocation> locations;  // absent: empty; null refused
};

// "upload_url" is read as "chunk_url"; both in one target are a repeated key.
struct ChunkUploadTarget {
  std::string local_id;
  std::string chunk_id;
  std::string hash;
  std::uint64_t size = 0;
  std::string chunk_url;
  std::string storage_server_id;  // absent: empty; null refused
  // The preset "PUT" is what remains when wire::kDefault finds the key absent.
  std::string method = "PUT";     // absent: PUT; null refused
  // std::map keeps one value per header name, ordered by byte-wise comparison of the names.
  std::map<std::string, std::string> headers;  // absent: none; null refused
};

struct ChunkPlanSummary {
  std::uint64_t existing_count = 0;
  std::uint64_t upload_count = 0;
  std::uint64_t total_count = 0;
};

// `existing` and `upload` carry no option in the record, while `summary` is marked
// wire::kOptional.
struct ChunkPlanResponse {
  std::vector<ExistingChunk> existing;
  std::vector<ChunkUploadTarget> upload;
  std::optional<ChunkPlanSummary> summary;
};

struct ChunkRef {
  std::string chunk_id;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Entry of the manifest body. Its `mode` holds text such as "0644", not a number, and `mtime` is
// signed 64-bit.
struct ManifestFile {
  std::string path;
  std::string type;  // "file", "directory" or "symlink"
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // whole seconds since 1970, 0 before
  std::string mode;        // four octal digits
  std::optional<std::string> hash;
  // An optional list keeps "no chunk list" (key left out) apart from an engaged, empty list.
  std::optional<std::vector<ChunkRef>> chunks;
};

struct ManifestRequest {
  std::vector<ManifestFile> files;
};

constexpr auto json_record(std::type_identity<PlannedChunk>) {
  return json::record<PlannedChunk>("PlannedChunk", json::field("local_id", &PlannedChunk::local_id),
                                    json::field("hash", &PlannedChunk::hash),
                                    json::field("size", &PlannedChunk::size));
}

constexpr auto json_record(std::type_identity<ChunkPlanRequest>) {
  return json::record<ChunkPlanRequest>("ChunkPlanRequest",
                                        json::field("chunks", &ChunkPlanRequest::chunks));
}

constexpr auto json_record(std::type_identity<ChunkLocation>) {
  using R = ChunkLocation;
  return json::record<R>("ChunkLocation", json::field("storage_server_id", &R::storage_server_id),
                         json::field("endpoint", &R::endpoint),
                         json::field("verified_at", &R::verified_at, wire::kOptional));
}

constexpr auto json_record(std::type_identity<ExistingChunk>) {
  using R = ExistingChunk;
  return json::record<R>("ExistingChunk", json::field("local_id", &R::local_id),
                         json::field("chunk_id", &R::chunk_id), json::field("hash", &R::hash),
                         json::field("size", &R::size),
                         json::field("locations", &R::locations, wire::kDefault));
}

// The alias lets the reader take the URL from either "chunk_url" or "upload_url". The three
// trailing entries use wire::kDefault, so absence falls back to the struct's own initial values.
constexpr auto json_record(std::type_identity<ChunkUploadTarget>) {
  using R = ChunkUploadTarget;
  return json::record<R>("ChunkUploadTarget", json::field("local_id", &R::local_id),
                         json::field("chunk_id", &R::chunk_id), json::field("hash", &R::hash),
                         json::field("size", &R::size),
                         json::field("chunk_url", &R::chunk_url, {.alias = "upload_url"}),
                         json::field("storage_server_id", &R::storage_server_id, wire::kDefault),
                         json::field("method", &R::method, wire::kDefault),
                         json::field("headers", &R::headers, wire::kDefault));
}

constexpr auto json_record(std::type_identity<ChunkPlanSummary>) {
  using R = ChunkPlanSummary;
  return json::record<R>("ChunkPlanSummary", json::field("existing_count", &R::existing_count),
                         json::field("upload_count", &R::upload_count),
                         json::field("total_count", &R::total_count));
}

constexpr auto json_record(std::type_identity<ChunkPlanResponse>) {
  using R = ChunkPlanResponse;
  return json::record<R>("ChunkPlanResponse", json::field("existing", &R::existing),
                         json::field("upload", &R::upload),
                         json::field("summary", &R::summary, wire::kOptional));
}

constexpr auto json_record(std::type_identity<ChunkRef>) {
  return json::record<ChunkRef>("ChunkRef", json::field("chunk_id", &ChunkRef::chunk_id),
                                json::field("offset", &ChunkRef::offset),
                                json::field("length", &ChunkRef::length));
}

// Only `hash` and `chunks` are marked wire::kOptional; `path`, `type`, `size`, `mtime` and `mode`
// carry no option.
constexpr auto json_record(std::type_identity<ManifestFile>) {
  using R = ManifestFile;
  return json::record<R>("ManifestFile", json::field("path", &R::path), json::field("type", &R::type),
                         json::field("size", &R::size), json::field("mtime", &R::mtime),
                         json::field("mode", &R::mode), json::field("hash", &R::hash, wire::kOptional),
                         json::field("chunks", &R::chunks, wire::kOptional));
}

constexpr auto json_record(std::type_identity<ManifestRequest>) {
  return json::record<ManifestRequest>("ManifestRequest", json::field("files", &ManifestRequest::files));
}

}  // namespace ormavel::core::api
