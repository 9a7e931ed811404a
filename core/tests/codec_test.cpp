/*
 * Tests the chunk codec. encode_chunk prefixes a one-byte tag: 0x00 for raw bytes and 0x01 for a
 * zstd frame. decode_chunk accepts both tagged forms, bare zstd frames, and bare raw bytes when
 * they match the given hash, all within a size limit. The _into forms reuse caller buffers, and
 * decompress_capped applies one cap across concatenated frames. The helpers build frames with the
 * zstd library directly and add tags by hand, so decoding is also checked on bytes that
 * encode_chunk did not produce.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>

#include "ormavel/core/chunking/codec.h"
#include "ormavel/core/crypto/digest.h"
#include "ormavel/core/encoding.h"

namespace ormavel::core::chunking {
namespace {

using crypto::sha256_hex;

Bytes text_bytes(std::size_t size) {
  const std::string_view words = "lorem ipsum dolor sit amet ";
  Bytes out;
  while (out.size() < size) out.push_back(static_cast<std::uint8_t>(words[out.size() % words.size()]));
  return out;
}

Bytes zstd_frame(const Bytes& plain, int level = 1) {
  // The buffer is sized for zstd's worst case, then cut down to the size the frame actually took.
  Bytes frame(ZSTD_compressBound(plain.size()));
  frame.resize(ZSTD_compress(frame.data(), frame.size(), plain.data(), plain.size(), level));
  return frame;
}

Bytes tagged(std::uint8_t tag, const Bytes& payload) {
  Bytes out{tag};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(EncodeChunk, TagsAndRoundTripAtEveryLevel) {
  const Bytes plain = text_bytes(20000);
  auto raw = encode_chunk(plain, false, 3);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, tagged(0x00, plain));
  // The raw tag decodes, and the plain bytes also match the given hash.
  EXPECT_EQ(*decode_chunk(*raw, plain.size(), sha256_hex(plain), kRestoreDecodeLimit), plain);
  for (int level = 1; level <= 22; ++level) {
    auto compressed = encode_chunk(plain, true, level);
    ASSERT_TRUE(compressed) << level;
    EXPECT_EQ((*compressed)[0], 0x01);
    // Repetitive text shrinks at every level from 1 to 22.
    EXPECT_LT(compressed->size(), plain.size());
    EXPECT_EQ(*decode_chunk(*compressed, plain.size(), std::nullopt, kRestoreDecodeLimit), plain)
        << level;
  }
  // Incompressible input keeps the Zstandard tag although the frame is larger.
  const Bytes noise = {0x9c, 0x11, 0xe3, 0x42};
  auto grown = encode_chunk(noise, true, 3);
  ASSERT_TRUE(grown);
  EXPECT_EQ((*grown)[0], 0x01);
  // Four random bytes grow under zstd, so the result exceeds the input plus its tag, yet
  // encode_chunk keeps the zstd form.
  EXPECT_GT(grown->size(), noise.size() + 1);
}

struct DecodeCase {
  const char* name;
  Bytes encoded;
  std::uint64_t expected_length;
  std::optional<std::string> hash;
  std::uint64_t limit;
  std::optional<Bytes> result;  // nothing: failure with `error`
  std::string error;
};

TEST(EncodeChunk, IntoAReusedBufferMatchesTheValueForm) {
  // The buffers start larger than any result and hold stale bytes, so equality proves the _into
  // forms also resize the output, including to empty.
  Bytes out(200'000, 0xEE);  // larger than every result: stale bytes must not survive
  Bytes decoded(200'000, 0xEE);
  decoded.reserve(1'000'000);  // room far beyond the chunks, as a worker's buffer has
  for (const bool compress : {true, false}) {
    for (const Bytes& plain : {text_bytes(50'000), text_bytes(10), Bytes{}}) {
      ASSERT_TRUE(encode_chunk_into(plain, compress, 3, out));
      EXPECT_EQ(out, *encode_chunk(plain, compress, 3));
      EXPECT_EQ(*decode_chunk(out, plain.size(), std::nullopt, kRestoreDecodeLimit), plain);
      ASSERT_TRUE(decode_chunk_into(out, plain.size(), std::nullopt, kRestoreDecodeLimit, decoded));
      EXPECT_EQ(decoded, plain);
    }
  }
}

TEST(DecodeChunk, FormsAndRefusals) {
  const Bytes plain = text_bytes(300);
  // Starts with 0x01, the zstd tag, although these bytes are not a zstd frame.
  const Bytes tag_lookalike = {0x01, 0x02, 0x03};
  const Bytes frame = zstd_frame(plain);
  Bytes truncated = tagged(0x01, frame);
  truncated.resize(truncated.size() - 5);
  Bytes corrupt = tagged(0x01, frame);
  corrupt[6] ^= 0xff;
  const std::string unknown = "Unknown authenticated chunk codec";
  // Untagged raw input is accepted only through a matching hash, and that check comes before the
  // tag. If the hash fails, 0x01 is read as a tag and the zstd error follows. Without a hash, an
  // empty body has no tag. A raw body of 300 bytes over a 299 limit is reported as an unknown
  // codec, while an expected length over the limit is refused up front.
  const std::vector<DecodeCase> cases = {
      {"tagged raw", tagged(0x00, plain), 300, std::nullopt, 1000, plain, ""},
      {"tagged zstd", tagged(0x01, frame), 300, std::nullopt, 1000, plain, ""},
      {"untagged zstd", frame, 300, std::nullopt, 1000, plain, ""},
      {"untagged raw", plain, 300, sha256_hex(plain), 1000, plain, ""},
      {"untagged raw wins over a tag", tag_lookalike, 3, sha256_hex(tag_lookalike), 1000,
       tag_lookalike, ""},
      {"wrong hash falls through to the tag", tag_lookalike, 3, sha256_hex(plain), 1000,
       std::nullopt, "Unknown frame descriptor"},
      {"empty chunk", {}, 0, sha256_hex(Bytes{}), 1000, Bytes{}, ""},
      {"empty body", {}, 0, std::nullopt, 1000, std::nullopt, unknown},
      {"unknown tag", {0x02, 0x00}, 1, std::nullopt, 1000, std::nullopt, unknown},
      {"tagged raw over the limit", tagged(0x00, plain), 200, std::nullopt, 299, std::nullopt,
       unknown},
      {"expected length over the limit", tagged(0x00, plain), 1001, std::nullopt, 1000,
       std::nullopt, "Chunk exceeds decompression limit"},
      {"truncated frame", truncated, 300, std::nullopt, 1000, std::nullopt, "incomplete zstd frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> hash;
    if (c.hash) hash = *c.hash;
    auto decoded = decode_chunk(c.encoded, c.expected_length, hash, c.limit);
    if (c.result) {
      ASSERT_TRUE(decoded) << decoded.error().message();
      EXPECT_EQ(*decoded, *c.result);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().message(), c.error);
    }
  }
  // A flipped byte inside the frame fails with kind Other.
  auto damaged = decode_chunk(corrupt, 300, std::nullopt, 1000);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind, CodecError::Kind::Other);
}

TEST(DecompressCapped, CapHoldsExactlyAtTheLimit) {
  const std::uint64_t limit = kRestoreDecodeLimit;
  // The error text gives this limit as 67108864 bytes; one zero byte more than that must be
  // refused even though expected_length stays at the limit.
  const Bytes at_limit = tagged(0x01, zstd_frame(Bytes(limit, 0)));
  const Bytes over_limit = tagged(0x01, zstd_frame(Bytes(limit + 1, 0)));
  auto fits = decode_chunk(at_limit, limit, std::nullopt, limit);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), limit);
  auto bomb = decode_chunk(over_limit, limit, std::nullopt, limit);
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error().message(),
            "decompressed chunk exceeds 67108864-byte cap (possible zstd bomb)");
  // An expected length over the limit is refused before the body is read, even when the body is
  // empty.
  EXPECT_EQ(decode_chunk({}, limit + 1, std::nullopt, limit).error().message(),
            "Chunk exceeds decompression limit");
}

TEST(DecompressCapped, ConcatenatedFramesShareOneCap) {
  const Bytes first = text_bytes(60);
  const Bytes second = Bytes(60, 'x');
  Bytes frames = zstd_frame(first);
  Bytes more = zstd_frame(second);
  frames.insert(frames.end(), more.begin(), more.end());
  Bytes joined = first;
  joined.insert(joined.end(), second.begin(), second.end());
  // The frames give 60+60=120 bytes, so a cap of 120 passes and 119 fails: the cap counts the
  // output of all frames together.
  EXPECT_EQ(*decompress_capped(frames, 120), joined);
  EXPECT_EQ(decompress_capped(frames, 119).error().message(),
            "decompressed chunk exceeds 119-byte cap (possible zstd bomb)");
}

}  // namespace
}  // namespace ormavel::core::chunking
