// Download descriptors of a restore point's files, and the cloud key store's
// records. Requests are only written, answers only read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "ormavel/core/api/wire.h"

namespace ormavel::core::api {

struct RestoreUrlsRequest {
  std::string mode = "download";
  std::vector<std::string> file_ids;  // 1 to 100
};

struct RestoreUrlRequest {
  std::string mode = "download";
};

struct RestoreChunkUrl {
  std::string chunk_id;
  std::optional<std::string> hash;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string url;
  std::map<std::string, std::string> headers;  // absent: none; null refused
};

struct RestoreUrlResponse {
  std::optional<std::string> hash;
  std::optional<std::int64_t> mtime;
  std::optional<std::string> mode;
  std::string file_id;
  std::string path;
  std::uint64_t size = 0;
  std::vector<RestoreChunkUrl> chunks;
  std::string expires_at;  // RFC 3339 text, not parsed here
};

// The batch answer {"files": [...]}, named "Response" in refusals.
struct RestoreUrlsResponse {
  std::vector<RestoreUrlResponse> files;
};

// One key of the key store; `key` is standard Base64 of 32 bytes.
struct Entry {
  std::string key_id;
  std::string key;
};

// Body of PUT /keys/{key_id}: the key alone, its id travels in the path.
struct KeyDeposit {
  std::string key;
};

constexpr auto json_record(std::type_identity<RestoreUrlsRequest>) {
  return json::record<RestoreUrlsRequest>("RestoreUrlsRequest",
                                          json::field("mode", &RestoreUrlsRequest::mode),
                                          json::field("file_ids", &RestoreUrlsRequest::file_ids));
}

constexpr auto json_record(std::type_identity<RestoreUrlRequest>) {
  return json::record<RestoreUrlRequest>("RestoreUrlRequest", json::field("mode", &RestoreUrlRequest::mode));
}

constexpr auto json_record(std::type_identity<RestoreChunkUrl>) {
  using R = RestoreChunkUrl;
  return json::record<R>("RestoreChunkUrl", json::field("chunk_id", &R::chunk_id),
                         json::field("hash", &R::hash, wire::kOptional), json::field("offset", &R::offset),
                         json::field("length", &R::length), json::field("url", &R::url),
                         json::field("headers", &R::headers, wire::kDefault));
}

constexpr auto json_record(std::type_identity<RestoreUrlResponse>) {
  using R = RestoreUrlResponse;
  return json::record<R>("RestoreUrlResponse", json::field("hash", &R::hash, wire::kOptional),
                         json::field("mtime", &R::mtime, wire::kOptional),
                         json::field("mode", &R::mode, wire::kOptional),
                         json::field("file_id", &R::file_id), json::field("path", &R::path),
                         json::field("size", &R::size), json::field("chunks", &R::chunks),
                         json::field("expires_at", &R::expires_at));
}

constexpr auto json_record(std::type_identity<Entry>) {
  return json::record<Entry>("Entry", json::field("key_id", &Entry::key_id), json::field("key", &Entry::key));
}

constexpr auto json_record(std::type_identity<KeyDeposit>) {
  return json::record<KeyDeposit>("KeyDeposit", json::field("key", &KeyDeposit::key));
}

}  // namespace ormavel::core::api

namespace ormavel::core::json {

template <>
struct Codec<api::RestoreUrlsResponse> {
  static bool read(Decoder& d, api::RestoreUrlsResponse& out) {
    return api::detail::read_envelope(d, out, &api::RestoreUrlsResponse::files, "Response", "files");
  }
  static void write(Writer& w, const api::RestoreUrlsResponse& value) {
    api::detail::write_envelope(w, "files", value.files);
  }
};

}  // namespace ormavel::core::json
