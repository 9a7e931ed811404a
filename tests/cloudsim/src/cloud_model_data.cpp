// Chunk plans, the storage endpoint, manifests, restore-point trees and
// download descriptors.
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "model_state.h"
#include "ormavel/cloudsim/cloud_model.h"
#include "ormavel/core/encoding.h"
#include "ormavel/core/random.h"

namespace ormavel::cloudsim {
namespace {

// Digests the bytes with SHA-256 through OpenSSL's one-shot EVP_Digest and hex-encodes exactly the
// `length` bytes the call wrote, which is 32 for SHA-256.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return core::to_hex(std::span<const std::uint8_t>(digest, length));
}

// Only these two restore-point statuses let plan_chunks and register_manifest go on; every other
// status makes them return snapshot_finished().
bool accepts_chunks(std::string_view status) {
  return status == "running" || status == "uploading";
}

// Builds a ServiceError from an HTTP-style status, a machine code and a message, leaving its last
// member empty.
ServiceError storage_error(int status, std::string code, std::string message) {
  return {status, std::move(code), std::move(message), {}};
}

// The chunk id a storage path names, or empty when the path names none.
std::string_view chunk_id_of(std::string_view path) {
  // For the prefix followed by "abc" this yields "abc"; for the prefix followed by "abc/def", or a
  // path without the prefix, it yields empty, and the caller's lookup of that id then reports the
  // chunk as not found.
  if (!path.starts_with(kStoragePathPrefix)) return {};
  path.remove_prefix(kStoragePathPrefix.size());
  return path.find('/') == std::string_view::npos ? path : std::string_view{};
}

// Checks one manifest entry against the stored chunks of `key_id`.
std::optional<ServiceError> manifest_entry_error(const ModelState& s, const api::ManifestFile& file,
                                                 const std::string& subscriber_id,
                                                 const std::string& key_id) {
  // The path must be absolute, longer than the root and not end in a slash: "/a/b" passes, while
  // "/", "/a/" and "a" are rejected.
  if (!file.path.starts_with('/') || file.path.size() < 2 || file.path.ends_with('/')) {
    return errors::invalid(fmt::format("Invalid manifest path {}.", file.path));
  }
  if (file.type != "file" && file.type != "directory" && file.type != "symlink") {
    return errors::invalid(fmt::format("Invalid entry type {} for {}.", file.type, file.path));
  }
  // Directories and symlinks may carry no chunk list or an empty one; they need no digest and no
  // size check.
  if (file.type != "file") {
    if (file.chunks && !file.chunks->empty()) {
      return errors::invalid(fmt::format("Only files have chunks: {}.", file.path));
    }
    return std::nullopt;
  }
  if (!file.hash || !is_lower_hex_digest(*file.hash)) {
    return errors::invalid(fmt::format("The file {} needs its SHA-256 digest.", file.path));
  }
  // The chunks must tile the file from offset 0 with no gap or overlap: chunks of 4 and 6 bytes
  // need offsets 0 and 4 and a file size of 10.
  std::uint64_t expected_offset = 0;
  for (const api::ChunkRef& ref : file.chunks.value_or(std::vector<api::ChunkRef>{})) {
    const auto chunk = s.chunks.find(ref.chunk_id);
    // A chunk that is only reserved by a plan has no body yet, and a chunk of another subscriber
    // or another key id is treated the same, so a manifest can name only content this caller
    // uploaded under this restore point's key.
    if (chunk == s.chunks.end() || !chunk->second.body ||
        std::get<0>(chunk->second.key) != subscriber_id ||
        std::get<1>(chunk->second.key) != key_id) {
      return ServiceError{422,
                          "missing_chunks",
                          fmt::format("The chunk {} of {} is not stored.", ref.chunk_id, file.path),
                          {}};
    }
    if (ref.offset != expected_offset || ref.length != chunk->second.size) {
      return errors::invalid(fmt::format("The chunks of {} do not cover it in order.", file.path));
    }
    expected_offset += ref.length;
  }
  // A file with no chunks passes only when its size is 0.
  if (expected_offset != file.size) {
    return errors::invalid(fmt::format("The chunks of {} do not add up to its size.", file.path));
  }
  return std::nullopt;
}

// Builds the directory tree of one manifest: `nodes` holds each entry by path, and `children_of`
// keeps child paths in a sorted set, so every listing comes out in path order.
struct TreeBuilder {
  std::map<std::string, api::FileEntry> nodes;               // by path
  std::map<std::string, std::set<std::string>> children_of;  // directory path -> child paths

  // "/a/b" gives "/a" and "/a" gives "/", because the last slash is then at index 0; every path
  // given here starts with '/'.
  static std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
  }

  // Stores the node under its path, replacing any implied directory placed there before, then
  // links it into its parent and walks upward. Adding "/a/b/c" to an empty builder creates implied
  // "/a/b" and "/a" and links c under /a/b, /a/b under /a and /a under the root.
  void add(api::FileEntry node) {
    std::string path = node.path;
    // A directory implied by a deeper entry takes the entry's own data.
    nodes[path] = std::move(node);
    // Parents that the manifest does not list are implied directories.
    while (path != "/") {
      const std::string parent = parent_of(path);
      children_of[parent].insert(path);
      // A parent already in `nodes` was linked upward when it was added, so the walk can stop
      // there.
      if (parent == "/" || nodes.contains(parent)) break;
      api::FileEntry implied;
      implied.id = parent;
      implied.name = parent.substr(parent.rfind('/') + 1);
      implied.path = parent;
      implied.type = "directory";
      nodes[parent] = std::move(implied);
      path = parent;
    }
  }

  // Copies the children of `directory` from `nodes`; with `recursive` each directory gets its own
  // listing nested in `children`. A path with no children, or one that is unknown, gives an empty
  // list.
  std::vector<api::FileEntry> listing(const std::string& directory, bool recursive) const {
    std::vector<api::FileEntry> entries;
    const auto children = children_of.find(directory);
    if (children == children_of.end()) return entries;
    for (const std::string& path : children->second) {
      api::FileEntry node = nodes.at(path);
      if (recursive && node.type == "directory") node.children = listing(path, true);
      entries.push_back(std::move(node));
    }
    return entries;
  }
};

}  // namespace

// Holds a restore point's built tree behind a shared pointer; snapshot_tree builds it on first use
// and register_manifest clears it.
struct SnapshotTree {
  TreeBuilder builder;
};

// Works in two passes under the mutex. The first checks each planned chunk and adds up the bytes
// of content that has no body yet, for the quota check. The second reserves chunk ids for unknown
// hashes and puts every chunk either in `existing`, with its storage location, or in `upload`,
// with a signed PUT URL. No chunk id is reserved until every check has passed.
Result<api::ChunkPlanResponse> CloudModel::plan_chunks(std::string_view access_token,
                                                       std::string_view snapshot_id,
                                                       const api::ChunkPlanRequest& request) {
  const std::vector<api::PlannedChunk>& chunks = request.chunks;
  std::lock_guard lock(mutex_);
  ModelState& s = *state_;
  const WallTime now = clock_.wall_now();
  const auto access = s.restore_point_for(access_token, snapshot_id, now);
  if (!access) return std::unexpected(access.error());
  const Caller& caller = access->caller;
  RestorePoint& point = *access->point;
  Subscriber& subscriber = s.subscribers.at(caller.subscriber_id);
  if (!subscriber.setup.subscription_active) return std::unexpected(errors::subscription_required());
  if (!accepts_chunks(point.status)) {
    return std::unexpected(snapshot_finished());
  }
  if (chunks.size() > kMaxPlannedChunks) {
    return std::unexpected(errors::invalid("A chunk plan holds at most 10000 chunks."));
  }
  const std::string& key_id = s.key_id_of(point);
  // Within one plan the subscriber and the key id are fixed: the hash alone
  // tells the contents apart.
  std::unordered_set<std::string_view> local_ids;
  // Counts each new hash once, so two planned chunks of 100 bytes with one hash add 100 bytes, not
  // 200. A chunk that is reserved but not yet uploaded also counts.
  std::unordered_map<std::string_view, std::uint64_t> new_sizes;
  local_ids.reserve(chunks.size());
  // The chunk each planned chunk names already, found once for both passes.
  std::vector<const std::pair<const std::string, Chunk>*> known(chunks.size(), nullptr);
  ChunksByHash& by_hash = s.chunk_ids[{caller.subscriber_id, key_id}];
  std::uint64_t new_bytes = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const api::PlannedChunk& chunk = chunks[i];
    // Local ids must be non-empty and unique within one plan.
    if (chunk.local_id.empty() || !local_ids.insert(chunk.local_id).second) {
      return std::unexpected(errors::invalid("Every planned chunk needs its own local id."));
    }
    if (!is_lower_hex_digest(chunk.hash)) {
      return std::unexpected(errors::invalid("A chunk hash is 64 lowercase hexadecimal digits."));
    }
    const auto id = by_hash.find(std::string_view(chunk.hash));
    if (id != by_hash.end()) {
      known[i] = &*id->second;
      const Chunk& stored = id->second->second;
      // A size that differs from the recorded one is rejected even when the chunk is only
      // reserved.
      if (stored.size != chunk.size) {
        return std::unexpected(
            errors::invalid("The size of a chunk differs from its stored size."));
      }
      // Content that is already stored adds nothing to the quota.
      if (stored.body) continue;
    }
    const auto [size, inserted] = new_sizes.emplace(chunk.hash, chunk.size);
    if (inserted) {
      new_bytes += chunk.size;
    } else if (size->second != chunk.size) {
      return std::unexpected(errors::invalid("Equal chunk hashes are planned with other sizes."));
    }
  }
  // A quota of 0 means no limit. With 900 bytes used, a quota of 1000 and 150 new bytes, 1050
  // exceeds 1000 and the plan is refused.
  if (subscriber.setup.quota_bytes != 0 &&
      subscriber.used_bytes + new_bytes > subscriber.setup.quota_bytes) {
    return std::unexpected(errors::quota_exceeded());
  }

  api::ChunkPlanResponse plan;
  plan.existing.reserve(chunks.size());
  plan.upload.reserve(chunks.size());
  const WallTime expires = now + s.options.upload_url_lifetime;
  // Chunks stored in one go share their time: its text is made once.
  std::optional<WallTime> stored_time;
  std::string stored_text;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const api::PlannedChunk& chunk = chunks[i];
    // The hash is looked up again because an earlier chunk in this same loop may have reserved it:
    // when one unknown hash is planned twice, both chunks get the same id.
    if (!known[i]) {
      auto id = by_hash.find(std::string_view(chunk.hash));
      if (id == by_hash.end()) {
        // Reserved now, so that every plan of this content names one chunk id.
        const auto entry = s.chunks.insert_or_assign(
            core::uuid_v4(), Chunk{{caller.subscriber_id, key_id, chunk.hash}, chunk.size, nullptr, std::nullopt});
        id = by_hash.emplace(chunk.hash, entry.first).first;
      }
      known[i] = &*id->second;
    }
    const std::string* chunk_id = &known[i]->first;
    const Chunk& stored = known[i]->second;
    // A chunk that was reserved by an earlier plan but never uploaded gets a new PUT URL under its
    // existing id.
    if (stored.body) {
      if (stored_time != stored.stored_at) {
        stored_time = stored.stored_at;
        stored_text = rfc3339(*stored.stored_at);
      }
      plan.existing.push_back(api::ExistingChunk{
          chunk.local_id,
          *chunk_id,
          chunk.hash,
          chunk.size,
          {api::ChunkLocation{std::string(kStorageServerId), s.options.public_base_url, stored_text}}});
    } else {
      plan.upload.push_back(
          api::ChunkUploadTarget{chunk.local_id,
                                 *chunk_id,
                                 chunk.hash,
                                 chunk.size,
                                 s.signed_url(signer_, "PUT", *chunk_id, expires),
                                 std::string(kStorageServerId),
                                 "PUT",
                                 {}});
    }
  }
  // Every planned chunk lands in exactly one of the two lists, so the first two counts always add
  // up to the third.
  plan.summary = api::ChunkPlanSummary{plan.existing.size(), plan.upload.size(), chunks.size()};
  return plan;
}

// Forwards a copy of the request to the overload that takes it by value.
Result<void> CloudModel::storage_put(const StorageRequest& request) { return storage_put(StorageRequest(request)); }

Result<void> CloudModel::storage_put(StorageRequest&& request) {
  // Hashed and its address checked before the lock, so that parallel uploads
  // do not queue on it; the failures keep their order below.
  const bool check_hash = state_->options.check_chunk_hashes;
  // With no X-Chunk-Hash the hash is empty, and the request fails at the hash check below. With
  // hash checking off, the claimed hash is used as-is, so that check always passes.
  const std::string body_hash = !request.chunk_hash ? std::string()
                                : check_hash        ? sha256_hex(request.body)
                                                    : *request.chunk_hash;
  const WallTime now = clock_.wall_now();
  const bool put = request.method == "PUT";
  // The signed target is verified only for PUT. Any other method is refused with 405 after the
  // lock, so the error order stays 405, signature, unknown chunk, 411, length mismatch, hash
  // mismatch.
  const auto path = put ? signer_.verify("PUT", request.target, now) : Result<std::string>();
  std::lock_guard lock(mutex_);
  ModelState& s = *state_;
  if (!put) {
    return std::unexpected(
        storage_error(405, "method_not_allowed", "Chunks are uploaded with PUT."));
  }
  if (!path) return std::unexpected(path.error());
  const auto chunk = s.chunks.find(std::string(chunk_id_of(*path)));
  if (chunk == s.chunks.end()) return std::unexpected(errors::not_found("Chunk"));
  if (!request.content_length) {
    return std::unexpected(storage_error(411, "length_required", "Content-Length is required."));
  }
  if (*request.content_length != request.body.size()) {
    return std::unexpected(
        storage_error(400, "length_mismatch", "The body does not match its Content-Length."));
  }
  if (!request.chunk_hash || *request.chunk_hash != body_hash) {
    return std::unexpected(
        storage_error(400, "hash_mismatch", "X-Chunk-Hash is not the SHA-256 of the body."));
  }
  // A repeated upload of a stored chunk is accepted and changes nothing.
  if (chunk->second.body) return {};
  const std::uint64_t size = request.body.size();
  // With keep_chunk_bodies off, an empty shared view is stored. The chunk then counts as uploaded,
  // but storage_get returns an empty body for it.
  chunk->second.body = s.options.keep_chunk_bodies ? s.bodies.keep(request.body)
                                                   : std::make_shared<const std::string_view>();
  chunk->second.stored_at = now;
  // The upload sequence gives stored_chunks its upload order.
  chunk->second.upload_sequence = s.next_sequence++;
  // The quota is charged with the real body size to the subscriber named in the chunk's key.
  // Because re-uploads return early above, a chunk is charged only once.
  s.subscribers.at(std::get<0>(chunk->second.key)).used_bytes += size;
  return {};
}

// Copies the shared body view into a string of its own.
Result<std::string> CloudModel::storage_get(const StorageRequest& request) const {
  auto body = storage_get_shared(request);
  if (!body) return std::unexpected(std::move(body.error()));
  return std::string(**body);
}

Result<std::shared_ptr<const std::string_view>> CloudModel::storage_get_shared(const StorageRequest& request) const {
  // The method and the URL signature are checked before the lock. Only a chunk whose body has been
  // uploaded is found; a reserved chunk reports not found.
  if (request.method != "GET") {
    return std::unexpected(
        storage_error(405, "method_not_allowed", "Chunks are fetched with GET."));
  }
  // Checked before the lock, so that parallel downloads do not queue on it.
  const auto path = signer_.verify("GET", request.target, clock_.wall_now());
  if (!path) return std::unexpected(path.error());
  std::lock_guard lock(mutex_);
  const ModelState& s = *state_;
  const auto chunk = s.chunks.find(std::string(chunk_id_of(*path)));
  if (chunk == s.chunks.end() || !chunk->second.body) {
    return std::unexpected(errors::not_found("Chunk"));
  }
  return chunk->second.body;
}

// Checks every entry, rejects duplicate paths and entries that lie below a file or symlink, then
// replaces the restore point's manifest and gives each file a new id. Unlike plan_chunks, this
// path does not check the subscription.
Result<void> CloudModel::register_manifest(std::string_view access_token,
                                           std::string_view snapshot_id,
                                           const api::ManifestRequest& request) {
  const std::vector<api::ManifestFile>& files = request.files;
  std::lock_guard lock(mutex_);
  ModelState& s = *state_;
  const auto access = s.restore_point_for(access_token, snapshot_id, clock_.wall_now());
  if (!access) return std::unexpected(access.error());
  const Caller& caller = access->caller;
  RestorePoint& point = *access->point;
  if (!accepts_chunks(point.status)) {
    return std::unexpected(snapshot_finished());
  }
  const std::string& key_id = s.key_id_of(point);
  // The keys and values view the request's strings, so the map is used only while `request` is
  // alive.
  std::map<std::string_view, std::string_view> types;  // path -> type
  for (const api::ManifestFile& file : files) {
    if (auto error = manifest_entry_error(s, file, caller.subscriber_id, key_id)) {
      return std::unexpected(std::move(*error));
    }
    if (!types.emplace(file.path, file.type).second) {
      return std::unexpected(
          errors::invalid(fmt::format("The path {} is listed twice.", file.path)));
    }
  }
  // Nothing may lie below a file or a symlink: a restore could not place it.
  for (const auto& [path, type] : types) {
    // Visits each proper prefix that ends before a slash: "/a/b/c" checks "/a/b" and then "/a".
    // Only listed ancestors are checked; unlisted ones become implied directories in the tree.
    for (auto slash = path.rfind('/'); slash != 0 && slash != std::string_view::npos;
         slash = path.rfind('/', slash - 1)) {
      const auto parent = types.find(path.substr(0, slash));
      if (parent != types.end() && parent->second != "directory") {
        return std::unexpected(errors::invalid(
            fmt::format("{} lies below the {} {}.", path, parent->second, parent->first)));
      }
    }
  }
  // A manifest sent again replaces the earlier one with fresh file ids.
  std::erase_if(s.files, [&](const auto& file) { return file.second.snapshot_id == snapshot_id; });
  std::vector<StoredManifestFile> stored;
  for (const api::ManifestFile& file : files) {
    std::string file_id;
    // Only files get a file id. Each file's ref records the snapshot and its index in the new
    // manifest, so the third entry gets index 2.
    if (file.type == "file") {
      file_id = core::uuid_v4();
      s.files[file_id] = FileRef{std::string(snapshot_id), stored.size()};
    }
    stored.push_back(StoredManifestFile{file, std::move(file_id)});
  }
  point.manifest = std::move(stored);
  // Drops the cached tree so the next snapshot_tree rebuilds it from this manifest.
  point.tree.reset();
  return {};
}

Result<api::SnapshotTreeResponse> CloudModel::snapshot_tree(std::string_view access_token,
                                                            std::string_view snapshot_id,
                                                            std::optional<std::string_view> path,
                                                            bool recursive) const {
  std::lock_guard lock(mutex_);
  ModelState& s = *state_;
  const auto access = s.restore_point_for(access_token, snapshot_id, clock_.wall_now());
  if (!access) return std::unexpected(access.error());
  RestorePoint& point = *access->point;

  // Built on the first call and cached in the restore point. A point without a manifest gets an
  // empty tree, whose root listing is empty.
  if (!point.tree) {
    auto built = std::make_shared<SnapshotTree>();
    for (const StoredManifestFile& stored : point.manifest.value_or(std::vector<StoredManifestFile>{})) {
      const api::ManifestFile& file = stored.entry;
      api::FileEntry node;
      // Directories and symlinks have no file id, so their path serves as their id.
      node.id = stored.file_id.empty() ? file.path : stored.file_id;
      node.name = file.path.substr(file.path.rfind('/') + 1);
      node.path = file.path;
      node.type = file.type;
      node.size = file.size;
      // A negative mtime is clamped to the epoch.
      node.mtime = rfc3339(WallTime{std::chrono::seconds{std::max<std::int64_t>(file.mtime, 0)}});
      node.mode = file.mode;
      if (!stored.file_id.empty()) node.file_id = stored.file_id;
      built->builder.add(std::move(node));
    }
    point.tree = std::move(built);
  }
  const TreeBuilder& tree = point.tree->builder;

  // Strips trailing slashes and adds a leading one: "a/b/" becomes "/a/b", and a missing path, ""
  // or "///" becomes "/".
  std::string directory(path.value_or(""));
  while (directory.size() > 1 && directory.ends_with('/')) directory.pop_back();
  if (!directory.starts_with('/')) directory = "/" + directory;
  // The root is always listable. Any other path must name a directory, whether it was listed or
  // only implied.
  if (directory != "/") {
    const auto node = tree.nodes.find(directory);
    if (node == tree.nodes.end() || node->second.type != "directory") {
      return std::unexpected(errors::not_found("Directory"));
    }
  }
  return api::SnapshotTreeResponse{directory, tree.listing(directory, recursive)};
}

// Builds a download descriptor for each file of the batch, all sharing one expiry time. A file of
// another subscriber is reported as not found, just like an unknown id, and any failing file fails
// the whole batch.
Result<api::RestoreUrlsResponse> CloudModel::restore_urls(
    std::string_view access_token, const api::RestoreUrlsRequest& request) const {
  const std::string& mode = request.mode;
  const std::vector<std::string>& file_ids = request.file_ids;
  std::lock_guard lock(mutex_);
  const ModelState& s = *state_;
  const WallTime now = clock_.wall_now();
  const auto caller = s.caller(access_token, now);
  if (!caller) return std::unexpected(caller.error());
  if (mode != "download") return std::unexpected(errors::invalid("The mode must be download."));
  if (file_ids.empty() || file_ids.size() > kMaxRestoreBatch) {
    return std::unexpected(errors::invalid("A batch names 1 to 100 files."));
  }
  // A duplicate id shrinks the set, so the two sizes differ.
  if (std::set<std::string>(file_ids.begin(), file_ids.end()).size() != file_ids.size()) {
    return std::unexpected(errors::invalid("A batch names each file once."));
  }
  const WallTime expires = now + s.options.download_url_lifetime;
  api::RestoreUrlsResponse descriptors;
  for (const std::string& file_id : file_ids) {
    const auto ref = s.files.find(file_id);
    if (ref == s.files.end()) return std::unexpected(errors::not_found("File"));
    const RestorePoint& point = s.restore_points.at(ref->second.snapshot_id);
    if (s.sets.at(point.set_id).subscriber_id != caller->subscriber_id) {
      return std::unexpected(errors::not_found("File"));
    }
    // The index is valid because register_manifest removes a snapshot's file refs whenever it
    // replaces that snapshot's manifest.
    const api::ManifestFile& file = point.manifest->at(ref->second.index).entry;
    api::RestoreUrlResponse descriptor{file.hash, file.mtime, file.mode, file_id,
                                       file.path, file.size,  {},        rfc3339(expires)};
    for (const api::ChunkRef& chunk : file.chunks.value_or(std::vector<api::ChunkRef>{})) {
      descriptor.chunks.push_back(
          api::RestoreChunkUrl{chunk.chunk_id,
                               std::get<2>(s.chunks.at(chunk.chunk_id).key),
                               chunk.offset,
                               chunk.length,
                               s.signed_url(signer_, "GET", chunk.chunk_id, expires),
                               {}});
    }
    descriptors.files.push_back(std::move(descriptor));
  }
  return descriptors;
}

Result<api::RestoreUrlResponse> CloudModel::restore_url(
    std::string_view access_token, std::string_view file_id,
    const api::RestoreUrlRequest& request) const {
  // The mode is checked by restore_urls. On success that call returns one descriptor per id, so
  // `front()` exists.
  auto batch = restore_urls(access_token, {request.mode, {std::string(file_id)}});
  if (!batch) return std::unexpected(batch.error());
  return std::move(batch->files.front());
}

// Returns nullopt for an unknown or not-yet-uploaded chunk, and an empty string when bodies are
// not kept.
std::optional<std::string> CloudModel::stored_chunk_body(std::string_view chunk_id) const {
  std::lock_guard lock(mutex_);
  const auto chunk = state_->chunks.find(std::string(chunk_id));
  if (chunk == state_->chunks.end() || !chunk->second.body) return std::nullopt;
  return std::string(*chunk->second.body);
}

// Lists the uploaded chunks in upload order, sorted by upload_sequence. Each entry carries the
// chunk's recorded size and the size of its kept body, which is 0 when bodies are not kept.
std::vector<StoredChunk> CloudModel::stored_chunks() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::uint64_t, StoredChunk>> uploads;
  for (const auto& [id, chunk] : state_->chunks) {
    if (!chunk.body) continue;
    uploads.emplace_back(chunk.upload_sequence,
                         StoredChunk{id, std::get<2>(chunk.key), chunk.size, chunk.body->size()});
  }
  std::sort(uploads.begin(), uploads.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<StoredChunk> out;
  for (auto& [sequence, chunk] : uploads) out.push_back(std::move(chunk));
  return out;
}

}  // namespace ormavel::cloudsim
