// A fixture built from a folder reads back, through the cloud client and the
// storage addresses, as the folder's bytes.
#include <gtest/gtest.h>

#include <fstream>

#include "ormavel/cloudsim/fixture_builder.h"
#include "ormavel/core/api/endpoints.h"
#include "ormavel/core/chunking/codec.h"
#include "ormavel/core/crypto/digest.h"
#include "ormavel/core/crypto/keys.h"
#include "ormavel/core/crypto/seal.h"
#include "ormavel/core/encoding.h"
#include "file_probe.h"
#include "test_dir.h"

namespace ormavel::cloudsim {
namespace {

namespace api = core::api;
namespace http = core::http;

// Builds deterministic pseudo-random bytes: each character takes bits of a linear congruential
// state started from the seed. The same size and seed always give the same bytes, and the test
// relies on that to put identical content in two files.
std::string pattern_bytes(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  unsigned state = seed;
  for (char& c : out) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 16);
  }
  return out;
}

TEST(FixtureBuilder, RestorePointReadsBackAsTheFolder) {
  TestDir dir;
  // copy.bin and same.bin share size 700 and seed 2, so their bytes are equal and the fixture must
  // hold one content twice. empty.txt is a file with no bytes at all. big.bin, at 5000 bytes, is
  // expected to span more than one chunk (checked at the end).
  const std::map<std::string, std::string> files = {
      {"/big.bin", pattern_bytes(5000, 1)},
      {"/Docs/copy.bin", pattern_bytes(700, 2)},
      {"/Docs/same.bin", pattern_bytes(700, 2)},
      {"/Docs/empty.txt", ""},
  };
  // substr(1) drops the leading slash; an absolute right operand of std::filesystem::path's
  // operator/ would replace the folder instead of joining under it.
  for (const auto& [path, bytes] : files) write_file(dir.path() / path.substr(1), bytes);

  auto sim = CloudSim::start();
  ASSERT_TRUE(sim.has_value());
  const core::crypto::Key key = core::crypto::generate_key();
  const auto built = build_restore_fixture(**sim, dir.path(), key);
  ASSERT_TRUE(built.has_value()) << built.error();

  const api::ApiClient client =
      api::new_api_client((*sim)->api_url())->with_tokens(built->access_token, built->refresh_token);
  const auto point = api::get_snapshot(client, built->snapshot_id);
  ASSERT_TRUE(point.has_value());
  EXPECT_EQ(point->status, "completed");
  const auto keys = api::list_keys(client);
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->size(), 1u);
  // The key store holds the key as base64 of its raw bytes, and the builder registers exactly one.
  EXPECT_EQ(keys->at(0).key, core::base64_encode(key.bytes()));

  const auto tree = api::get_snapshot_tree(client, built->snapshot_id, std::nullopt, true);
  ASSERT_TRUE(tree.has_value()) << tree.error().message();
  std::vector<std::string> file_ids;
  // Depth-first walk with an explicit stack over the recursive tree. Only entries that carry a
  // file id and are not directories count, so the four files give four ids, including the empty
  // one and both duplicates.
  std::vector<api::FileEntry> stack = tree->entries;
  while (!stack.empty()) {
    api::FileEntry entry = std::move(stack.back());
    stack.pop_back();
    if (entry.file_id && !entry.is_dir()) file_ids.push_back(*entry.file_id);
    if (entry.children) stack.insert(stack.end(), entry.children->begin(), entry.children->end());
  }
  ASSERT_EQ(file_ids.size(), files.size());

  const auto descriptors = api::get_restore_urls(client, {"download", file_ids});
  ASSERT_TRUE(descriptors.has_value()) << descriptors.error().message();
  const http::Client http;
  std::size_t big_chunks = 0;
  for (const api::RestoreUrlResponse& file : *descriptors) {
    std::string restored;
    for (const api::RestoreChunkUrl& chunk : file.chunks) {
      http::Request get;
      get.url = chunk.url;
      const auto body = http.send(get);
      ASSERT_TRUE(body.has_value());
      ASSERT_EQ(body->status, 200);
      // A stored chunk is its nonce followed by the sealed payload, so the first kNonceSize bytes
      // are split off as the nonce.
      const std::span<const std::uint8_t> sealed(reinterpret_cast<const std::uint8_t*>(body->body.data()),
                                                 body->body.size());
      const auto plain_hash = core::from_hex(chunk.hash.value_or(""));
      ASSERT_TRUE(plain_hash.has_value());
      // Each chunk's key is derived from the master key and the chunk's plaintext hash, so the
      // descriptor must carry that hash as hex before the chunk can be opened.
      const core::crypto::Key chunk_key = core::crypto::derive_chunk_key(key, *plain_hash);
      const auto opened = core::crypto::open_chunk(chunk_key.bytes(), sealed.first(core::crypto::kNonceSize),
                                                   sealed.subspan(core::crypto::kNonceSize));
      ASSERT_TRUE(opened.has_value());
      const auto plain = core::chunking::decode_chunk(*opened, chunk.length, chunk.hash,
                                                      core::chunking::kRestoreDecodeLimit);
      ASSERT_TRUE(plain.has_value());
      restored.append(plain->begin(), plain->end());
    }
    // Chunks are appended in descriptor order; files.at throws for a path the fixture never wrote,
    // which gtest reports as a failure.
    EXPECT_EQ(restored, files.at(file.path)) << file.path;
    if (file.path == "/big.bin") big_chunks = file.chunks.size();
  }
  EXPECT_GT(big_chunks, 1u);
}

}  // namespace
}  // namespace ormavel::cloudsim
