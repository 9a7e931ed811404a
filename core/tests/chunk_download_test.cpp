/*
 * Tests the restore step that turns a downloaded, sealed chunk body into verified plain bytes, in
 * two forms: open_and_verify_chunk, which fills ChunkBuffers, and the in-place form, which
 * decrypts the body itself. It also tests max_chunk_body_size. The fixture builds bodies the way
 * an upload would: encode_chunk first, then seal_chunk_into with either the per-chunk key, derived
 * from the master key and the chunk hash, or the legacy key derived from the master key. open()
 * runs either form, so every case is checked against both. The failure cases pin each exact error
 * message and require the plain buffer to be left empty.
 */
#include "ormavel/core/restore/chunk_download.h"

#include <gtest/gtest.h>

#include "ormavel/core/chunking/codec.h"
#include "ormavel/core/crypto/digest.h"
#include "ormavel/core/crypto/keys.h"
#include "ormavel/core/crypto/seal.h"
#include "ormavel/core/encoding.h"
#include "ormavel/core/random.h"

namespace ormavel::core::restore {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes plain_of(std::size_t size) {
  Bytes out(size);
  // i*7 mod 251 repeats every 251 bytes, so the 5000-byte sample is compressible and also differs
  // from byte to byte.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 % 251);
  return out;
}

Bytes sealed_body(const crypto::Key& key, const Bytes& encoded) {
  Bytes body;
  EXPECT_TRUE(crypto::seal_chunk_into(key.bytes(), encoded, body));
  return body;
}

struct ChunkDownloadTest : testing::Test {
  crypto::Key master = crypto::generate_key();
  // A body sealed with this key must open even when the chunk has no hash.
  crypto::Key legacy = crypto::derive_legacy_dek(master);
  Bytes plain = plain_of(5000);
  std::string hash = crypto::sha256_hex(plain);

  Bytes body_for(const Bytes& content, bool compress, const crypto::Key& key) {
    auto encoded = chunking::encode_chunk(content, compress, 3);
    EXPECT_TRUE(encoded);
    return sealed_body(key, *encoded);
  }
  // The key depends on the chunk hash decoded from hex, so bodies sealed for one plain text are
  // tied to that hash.
  crypto::Key chunk_key() { return crypto::derive_chunk_key(master, *from_hex(hash)); }
  ChunkSource source(std::optional<std::string> h, std::uint64_t length) {
    // The URL is never fetched here; 4096 is the value that reappears in the length error message
    // below, and length is the expected plain size.
    return ChunkSource{"http://unused", std::move(h), {}, 4096, length};
  }
  // Both forms, into an opened buffer and where the body lies (on a copy of it).
  std::expected<void, std::string> open(bool in_place, const Bytes& body, const ChunkSource& chunk,
                                        ChunkBuffers& buffers) {
    if (!in_place) return open_and_verify_chunk(body, chunk, master, legacy, "/a", buffers);
    Bytes copy = body;
    // A copy is opened in place so the caller's body stays untouched and can be reused by later
    // cases.
    return open_and_verify_chunk_in_place(copy, chunk, master, legacy, "/a", buffers.plain);
  }
};

TEST_F(ChunkDownloadTest, VerifiedChunksComeOutWhole) {
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in place" : "into a buffer");
    // The same buffers serve both compress settings, so the second open must replace the first
    // result rather than append to it.
    ChunkBuffers buffers;
    for (bool compress : {false, true}) {
      const auto body = body_for(plain, compress, chunk_key());
      auto opened = open(in_place, body, source(hash, plain.size()), buffers);
      ASSERT_TRUE(opened) << opened.error();
      EXPECT_EQ(buffers.plain, plain);
    }
    // Without a chunk hash only the legacy key opens it, and no hash is compared.
    const auto legacy_body = body_for(plain, true, legacy);
    ASSERT_TRUE(open(in_place, legacy_body, source(std::nullopt, plain.size()), buffers));
    EXPECT_EQ(buffers.plain, plain);
    // A chunk key that fails is followed by the legacy key, on the body as it came.
    buffers.plain.clear();
    ASSERT_TRUE(open(in_place, legacy_body, source(hash, plain.size()), buffers));
    EXPECT_EQ(buffers.plain, plain);
  }
}

TEST_F(ChunkDownloadTest, FaultyChunksAreRefusedAndLeaveNothing) {
  std::string upper = hash;
  // from_hex evidently accepts upper case, because this case fails at the hash comparison rather
  // than at decryption: the key matches but the exact hex text compare does not.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Bytes altered = body_for(plain, true, chunk_key());
  // Flipping one bit inside the sealed body makes both the chunk key and the legacy key fail to
  // open it.
  altered[altered.size() / 2] ^= 0x01;
  Bytes longer_plain = plain;
  longer_plain.push_back(1);
  // 0x07 is not a tag that encode_chunk writes; once sealed, this body decrypts and is then
  // refused by the codec.
  Bytes unknown_codec = {0x07, 1, 2, 3};

  struct Case {
    std::string name;
    Bytes body;
    ChunkSource chunk;
    std::string error;
  };
  // Bodies of 11 bytes are refused as truncated before any decryption, while 12 zero bytes reach
  // decryption and fail there. A plain text one byte over the expected 5000 is refused, and so is
  // an expected length one above kChunkDecodeCap.
  const std::vector<Case> cases = {
      {"one byte altered", altered, source(hash, plain.size()),
       "Decryption failed - data may be corrupted or wrong key"},
      {"11 bytes", Bytes(11, 0), source(hash, plain.size()), "Downloaded chunk payload is truncated"},
      {"12 bytes", Bytes(12, 0), source(hash, plain.size()),
       "Decryption failed - data may be corrupted or wrong key"},
      {"one byte longer", body_for(longer_plain, true, chunk_key()), source(hash, plain.size()),
       "Chunk 4096 for /a expanded to 5001 bytes, expected at least 5000"},
      {"upper-case hash", body_for(plain, true, chunk_key()), source(upper, plain.size()),
       "Restored chunk hash mismatch"},
      {"unknown codec", sealed_body(chunk_key(), unknown_codec), source(hash, plain.size()),
       "IO error: Unknown authenticated chunk codec"},
      {"over the cap", body_for(plain, true, chunk_key()), source(hash, kChunkDecodeCap + 1),
       "IO error: Chunk exceeds decompression limit"},
  };
  ChunkBuffers buffers;
  for (const bool in_place : {false, true}) {
    for (const auto& c : cases) {
      // Preset to stale bytes, so the empty check below proves every failure clears the output.
      buffers.plain = {9, 9, 9};
      auto opened = open(in_place, c.body, c.chunk, buffers);
      ASSERT_FALSE(opened) << c.name << (in_place ? ", in place" : "");
      EXPECT_EQ(opened.error(), c.error) << c.name;
      EXPECT_TRUE(buffers.plain.empty()) << c.name;
    }
  }
}

TEST(ChunkBodyBound, CoversEveryEncodingOfTheLength) {
  // The lengths are 0, 1, 1000 and 1 MiB of random bytes, which do not compress, so the zstd form
  // is the larger of the two encodings.
  for (std::uint64_t length : {0ull, 1ull, 1000ull, 1ull << 20}) {
    Bytes noise(length);
    random_bytes(noise);
    auto raw = chunking::encode_chunk(noise, false, 3);
    auto packed = chunking::encode_chunk(noise, true, 19);
    ASSERT_TRUE(raw && packed);
    // The bound must cover either encoding plus 28 further bytes, for raw and for level-19 output
    // alike.
    EXPECT_GE(max_chunk_body_size(length), raw->size() + 28) << length;
    EXPECT_GE(max_chunk_body_size(length), packed->size() + 28) << length;
  }
  // Lengths above kChunkDecodeCap give the cap's bound, so even UINT64_MAX yields a finite size.
  EXPECT_EQ(max_chunk_body_size(UINT64_MAX), max_chunk_body_size(kChunkDecodeCap));
}

}  // namespace
}  // namespace ormavel::core::restore
