/*
 * Builds a restore fixture in a CloudSim by driving its model through the steps a client takes:
 * device sign-in and approval, key upload, backup set, restore point, chunk plan, chunk uploads,
 * manifest and completion. Files under the folder are walked in sorted order, chunked and planned.
 * Only chunks the plan lists for upload are read back, sealed with a key derived from the master
 * key and the chunk's digest, and put to storage. The first failing step ends the build with a
 * message prefixed by the step's name. BuiltFixture returns the ids, tokens and manifest a test
 * needs afterwards.
 */
#include "ormavel/cloudsim/fixture_builder.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "ormavel/core/chunking/codec.h"
#include "ormavel/core/crypto/digest.h"
#include "ormavel/core/crypto/keys.h"
#include "ormavel/core/crypto/seal.h"
#include "ormavel/core/encoding.h"

namespace ormavel::cloudsim {
namespace {

namespace fs = std::filesystem;
using Failure = std::unexpected<std::string>;

// Turns a Result into an expected holding a string, prefixing the error with what. A failed plan
// reads "chunk plan: " followed by the model's message.
template <class T>
std::expected<T, std::string> step(Result<T> result, std::string_view what) {
  if (!result) return Failure(fmt::format("{}: {}", what, result.error().message));
  return std::move(*result);
}

std::expected<void, std::string> step(Result<void> result, std::string_view what) {
  if (!result) return Failure(fmt::format("{}: {}", what, result.error().message));
  return {};
}

// Seconds since the epoch. A stat error or a time before the epoch gives 0.
std::int64_t mtime_of(const fs::path& path) {
  std::error_code ec;
  const auto time = fs::last_write_time(path, ec);
  if (ec) return 0;
  const auto system = std::chrono::file_clock::to_sys(time);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
  return seconds < 0 ? 0 : seconds;
}

// Uses symlink_status, so a link reports its own bits. The mode is masked to 07777 and printed as
// four octal digits, such as "0644"; a stat error gives "0000".
std::string mode_of(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  return fmt::format("{:04o}", ec ? 0 : static_cast<unsigned>(status.permissions()) & 07777);
}

// What a sealed upload body is: nonce, then ciphertext and tag.
std::expected<std::string, std::string> seal_plain(const core::crypto::Key& master_key,
                                                   std::span<const std::uint8_t> plain,
                                                   const FixtureOptions& options) {
  // The chunk is encoded before sealing, but the key comes from the digest of the plain bytes.
  // Equal content therefore gets an equal chunk key.
  const auto encoded = core::chunking::encode_chunk(plain, options.compress, options.compression_level);
  if (!encoded) return Failure("encode: " + encoded.error().message());
  const auto digest = core::crypto::sha256_digest(plain);
  const core::crypto::Key chunk_key = core::crypto::derive_chunk_key(master_key, digest);
  const auto sealed = core::crypto::seal_chunk(chunk_key.bytes(), *encoded);
  if (!sealed) return Failure(std::string("seal: ") + std::string(core::crypto::message(sealed.error())));
  std::string body(sealed->nonce.begin(), sealed->nonce.end());
  body.append(sealed->ciphertext.begin(), sealed->ciphertext.end());
  return body;
}

// local_id ties a chunk to its plan entry, and file is the manifest path used to find the
// ManifestFile that receives the chunk reference.
struct PendingChunk {
  std::string local_id;
  std::string file;  // manifest path
  fs::path source;
  core::chunking::ChunkInfo info;
};

}  // namespace

std::expected<BuiltFixture, std::string> build_restore_fixture(CloudSim& sim, const fs::path& folder,
                                                               const core::crypto::Key& master_key,
                                                               const FixtureOptions& options) {
  CloudModel& model = sim.model();
  BuiltFixture out;

  // Each later step needs the token or ids from the one before, so the build stops at the first
  // failure.
  const auto started = step(model.start_device_auth({"Fixture PC", "windows", "1.0", "fixture"}),
                            "device sign-in");
  if (!started) return Failure(started.error());
  if (auto ok = step(sim.approve_device(started->user_code), "approval"); !ok) return Failure(ok.error());
  const auto signed_in = step(model.poll_device_auth({started->device_code}), "device poll");
  if (!signed_in) return Failure(signed_in.error());
  // An answer without a device id or token leaves an empty string in out.
  out.device_id = signed_in->device_id.value_or("");
  out.access_token = signed_in->access_token.value_or("");
  out.refresh_token = signed_in->refresh_token.value_or("");
  const std::string& token = out.access_token;

  // The key id is derived from the master key, which is uploaded base64-encoded under that id.
  out.key_id = core::crypto::cmk_id(master_key);
  if (auto ok = step(model.put_key(token, out.key_id, {core::base64_encode(master_key.bytes())}), "key");
      !ok)
    return Failure(ok.error());

  api::CreateRemoteBackupSet set;
  set.device_id = out.device_id;
  set.name = options.set_name;
  set.paths = {folder.generic_string()};
  set.schedule.mode = "interval";
  set.encryption.client_master_key_id = out.key_id;
  const auto created = step(model.create_backup_set(token, set), "backup set");
  if (!created) return Failure(created.error());
  out.backup_set_id = created->id;
  const auto point = step(model.create_restore_point(token, out.backup_set_id,
                                                     {"fixture-1", "2026-01-01T10:00:00+00:00", "full", {}}),
                          "restore point");
  if (!point) return Failure(point.error());
  out.snapshot_id = point->id;

  // Walk in sorted order so that a fixture is the same from run to run.
  std::vector<fs::path> entries;
  std::error_code ec;
  // increment(ec) stops the walk at the first error, which the check below returns.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it); it.increment(ec))
    entries.push_back(it->path());
  if (ec) return Failure(fmt::format("{}: {}", folder.string(), ec.message()));
  std::sort(entries.begin(), entries.end());

  std::vector<PendingChunk> pending;
  for (const fs::path& entry : entries) {
    // The manifest path is "/" plus the relative path with forward slashes: folder/a/b.txt becomes
    // "/a/b.txt".
    const std::string path = "/" + entry.lexically_relative(folder).generic_string();
    // symlink_status means a link to a directory is not listed as one. Links and other entries
    // that are not regular files are skipped below.
    if (fs::is_directory(fs::symlink_status(entry))) {
      out.manifest.push_back({path, "directory", 0, mtime_of(entry), mode_of(entry), {}, {}});
      continue;
    }
    if (!fs::is_regular_file(fs::symlink_status(entry))) continue;
    const auto chunks = core::chunking::chunk_file(options.chunker, entry, {});
    if (!chunks) return Failure(chunks.error().message());
    // size starts at 0 and is summed from the chunk lengths.
    api::ManifestFile file{path, "file", 0, mtime_of(entry), mode_of(entry), chunks->file_hash,
                           std::vector<api::ChunkRef>{}};
    for (const auto& info : chunks->chunks) {
      file.size += info.length;
      // The local id is the SHA-256 hex of "path:offset:length". It names each chunk position
      // uniquely even when content repeats.
      pending.push_back({core::crypto::sha256_hex(fmt::format("{}:{}:{}", path, info.offset, info.length)),
                         path, entry, info});
    }
    out.manifest.push_back(std::move(file));
  }

  api::ChunkPlanRequest planned;
  for (const PendingChunk& c : pending) planned.chunks.push_back({c.local_id, c.info.hash, c.info.length});
  const auto plan = step(model.plan_chunks(token, out.snapshot_id, planned), "chunk plan");
  if (!plan) return Failure(plan.error());

  std::map<std::string, std::string> chunk_of_local;
  // Existing chunks need no upload, but their chunk ids still go into the manifest.
  for (const auto& e : plan->existing) chunk_of_local[e.local_id] = e.chunk_id;
  std::map<std::string, const api::ChunkUploadTarget*> target_of_local;
  for (const auto& u : plan->upload) {
    chunk_of_local[u.local_id] = u.chunk_id;
    // Points into plan->upload, which outlives this loop.
    target_of_local[u.local_id] = &u;
  }
  for (const PendingChunk& c : pending) {
    for (api::ManifestFile& f : out.manifest) {
      // Chunk references are appended in pending order, which follows the sorted walk and then
      // chunk_file's order.
      if (f.path == c.file) f.chunks->push_back({chunk_of_local[c.local_id], c.info.offset, c.info.length});
    }
    const auto target = target_of_local.find(c.local_id);
    // A missing or null target means the plan did not ask for this chunk, or the same chunk was
    // already uploaded.
    if (target == target_of_local.end() || target->second == nullptr) continue;
    const auto plain = core::chunking::read_chunk(c.source, c.info.offset, c.info.length);
    if (!plain) return Failure(plain.error().message());
    auto body = seal_plain(master_key, *plain, options);
    if (!body) return Failure(body.error());
    const std::string& url = target->second->chunk_url;
    // The storage path is the chunk_url with the simulator's base URL cut off the front. The
    // request carries the sealed body's size and SHA-256 hex.
    StorageRequest put{"PUT", url.substr(sim.base_url().size()), body->size(),
                       core::crypto::sha256_hex(*body), std::move(*body)};
    if (auto ok = step(model.storage_put(put), "chunk upload"); !ok) return Failure(ok.error());
    // Equal content planned twice names one chunk; it is uploaded once.
    const std::string uploaded = target->second->chunk_id;
    // Nulls every target with the uploaded chunk id, so later pending chunks with that id skip the
    // upload at the check above.
    for (auto& [local, t] : target_of_local) {
      if (t && t->chunk_id == uploaded) t = nullptr;
    }
  }

  // The manifest is registered only after every upload, and the restore point is finished last.
  if (auto ok = step(model.register_manifest(token, out.snapshot_id, {out.manifest}), "manifest"); !ok)
    return Failure(ok.error());
  if (auto ok = step(model.finish_restore_point(token, out.snapshot_id,
                                                {"completed", "2026-01-01T10:01:00+00:00", {}, {}}),
                     "completion");
      !ok)
    return Failure(ok.error());
  return out;
}

}  // namespace ormavel::cloudsim
