/*
 * Two Linux-specific checks. The gear tables are recomputed from MD5 digests with OpenSSL and
 * compared entry by entry. chunk_file is given a directory, and the exact error text it reports
 * while streaming is checked.
 */
#include <algorithm>
#include <cstdint>
#include <iterator>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "../src/chunking/gear.h"
#include "ormavel/core/chunking/chunker.h"
#include "test_dir.h"

namespace ormavel::core::chunking {
namespace {

TEST(Gear, EveryEntryIsTheMd5OfSixtyFourEqualBytes) {
  EXPECT_EQ(kGear[0], 0x3b5d3c7d207e37dcu);
  for (int b = 0; b < 256; ++b) {
    std::uint8_t input[64];
    std::fill(std::begin(input), std::end(input), static_cast<std::uint8_t>(b));
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    ASSERT_EQ(EVP_Digest(input, sizeof input, digest, nullptr, EVP_md5(), nullptr), 1);
    std::uint64_t expected = 0;
    // The first 8 digest bytes are read big-endian into one 64-bit entry, and the shifted table
    // must hold that value shifted left by one.
    for (int i = 0; i < 8; ++i) expected = expected << 8 | digest[i];
    ASSERT_EQ(kGear[b], expected) << "entry " << b;
    EXPECT_EQ(kGearShifted[b], expected << 1);
  }
}

TEST(ChunkFile, ReadFailureComesWhileStreaming) {
  TestDir dir;
  // A directory opens but cannot be read.
  auto unreadable = chunk_file(Chunker{4096, 16384, 65536}, dir.path(), {});
  ASSERT_FALSE(unreadable);
  // The expected text carries the Linux strerror wording and errno value.
  EXPECT_EQ(unreadable.error().message(), "IO error: chunker error: Is a directory (os error 21)");
}

}  // namespace
}  // namespace ormavel::core::chunking
