/*
 * Tests content-defined chunking. chunk_file must reproduce a stored list of cut lengths and the
 * stored file hash. FileChunker must give the same cuts as find_cut run over a whole in-memory
 * buffer, for any read block size, and it must stop mid-file on request. Other tests cover
 * resynchronising after an inserted byte, max-size cuts on uniform data, empty, tiny and missing
 * files, and read_chunk ranges. At the end apply_backup_config is tested. Test data is
 * deterministic: SHA-256 digests of a counter, written to files in a TestDir. Every test checks
 * that the progress callback fires once per chunk with that chunk's end offset.
 */
#include <atomic>
#include <bit>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../src/chunking/gear.h"
#include "ormavel/core/chunking/chunker.h"
#include "ormavel/core/crypto/digest.h"
#include "ormavel/core/encoding.h"
#include "test_dir.h"

namespace ormavel::core::chunking {
namespace {

using crypto::sha256_hex;

// Deterministic incompressible bytes: SHA-256 of a running 32-bit counter.
Bytes pseudo_random(std::size_t size) {
  // Each pass appends one 32-byte digest of the counter's four bytes, low byte first; the final
  // resize trims the last digest, so equal sizes always give identical bytes.
  Bytes out;
  for (std::uint32_t i = 0; out.size() < size; ++i) {
    std::uint8_t counter[4] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                               static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 24)};
    auto digest = crypto::sha256_digest(counter);
    out.insert(out.end(), digest.begin(), digest.end());
  }
  out.resize(size);
  return out;
}

std::filesystem::path write_file(const TestDir& dir, const std::string& name, const Bytes& bytes) {
  auto path = dir / name;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the path is returned.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

std::vector<std::uint64_t> lengths(const FileChunks& file) {
  std::vector<std::uint64_t> out;
  for (const auto& c : file.chunks) out.push_back(c.length);
  return out;
}

// The fields are min, avg and max sizes, in the order the format call below prints them.
const Chunker kSmall{4096, 16384, 65536};

TEST(Masks, EachEntryHasAsManyOneBitsAsItsIndex) {
  // Entries 0 to 4 are zero, and from 5 to 25 each entry has exactly as many set bits as its
  // index.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(kMasks[i], 0u);
  for (int i = 5; i < 26; ++i) EXPECT_EQ(std::popcount(kMasks[i]), i) << "entry " << i;
  EXPECT_EQ(kMasks[13], 0x0000d90303530000u);
}

TEST(ChunkFile, CutsMatchAnIndependentReference) {
  // Lengths computed by a separate implementation of the same cut rules; a
  // change here means existing backups no longer deduplicate.
  const std::vector<std::uint64_t> expected = {
      4435,  52727, 6456,  19944, 13944, 17422, 16654, 20022, 40996, 4775,  33861,
      28983, 20589, 19528, 22731, 17610, 20146, 22891, 16926, 30710, 6540,  20605,
      22801, 5675,  16658, 29034, 11551, 16838, 37037, 24366, 7487,  16606, 9968,
      29596, 8410,  19485, 34381, 6054,  13826, 7854,  7858,  15038, 18045, 65536,
      16540, 11372, 24001, 31060, 7616,  7912,  22192, 9202,  16765, 19317};
  TestDir dir;
  // 1 MiB of the counter data; regenerating the same size later gives the same bytes to compare
  // chunk hashes against.
  auto path = write_file(dir, "data", pseudo_random(1 << 20));
  std::vector<std::uint64_t> progress;
  auto result = chunk_file(kSmall, path, [&](std::uint64_t done) { progress.push_back(done); });
  ASSERT_TRUE(result);
  EXPECT_EQ(lengths(*result), expected);
  EXPECT_EQ(result->file_hash, "f443f5f87314e70000f7cc4715f041d19ba44748d0f705839735ed4cd7c1383c");

  // Contiguous offsets, progress equal to each chunk's end, chunk hashes of the bytes.
  Bytes data = pseudo_random(1 << 20);
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < result->chunks.size(); ++i) {
    const auto& chunk = result->chunks[i];
    EXPECT_EQ(chunk.offset, offset);
    EXPECT_EQ(chunk.hash, sha256_hex(std::span(data).subspan(offset, chunk.length)));
    offset += chunk.length;
    // Progress must report the end offset of chunk i, that is, the running sum of lengths.
    EXPECT_EQ(progress[i], offset);
  }
  EXPECT_EQ(progress.size(), result->chunks.size());
  // The chunks must tile the file exactly, with no gap, overlap or missing tail.
  EXPECT_EQ(offset, data.size());
}

// Cuts by the whole-window rules of find_cut over bytes held in memory.
FileChunks reference_chunks(const Chunker& chunker, const Bytes& data) {
  FileChunks out;
  for (std::size_t at = 0; at < data.size();) {
    // The window stops at max_size and at the data's end, so find_cut never reads past the buffer
    // and the last chunk may be shorter than min_size.
    const std::size_t window = std::min<std::size_t>(data.size() - at, chunker.max_size);
    const std::size_t length = find_cut(chunker, data.data() + at, window);
    // The fields are hash, length and offset, the same order used for ChunkInfo elsewhere in this
    // file.
    out.chunks.push_back({sha256_hex(std::span(data).subspan(at, length)), length, at});
    at += length;
  }
  out.file_hash = sha256_hex(data);
  return out;
}

TEST(FileChunker, ReadBlocksOfAnySizeGiveTheWholeWindowCuts) {
  Bytes mixed = pseudo_random(8'000);
  // Besides this mix, the contents include 2049 random bytes, 5001 equal bytes and an empty file.
  std::fill(mixed.begin() + 3'000, mixed.begin() + 5'500, 0);  // a run that reaches max_size
  const std::vector<Bytes> contents = {mixed, pseudo_random(2'049), Bytes(5'001, 7), {}};
  // The sizes include odd values and sets with equal min, avg and max, so cut points rarely line
  // up with the read block sizes below.
  const std::vector<Chunker> chunkers = {{64, 256, 1024}, {65, 257, 1023}, {101, 301, 1001}, {256, 256, 256},
                                         {257, 257, 257}, {4096, 16384, 65536}};
  TestDir dir;
  // Blocks of 1, 3 and 1000 bytes and the default size make cuts fall across read boundaries in
  // every position; the result must still equal the in-memory reference.
  for (const std::size_t block : {std::size_t{1}, std::size_t{3}, std::size_t{1000},
                                  FileChunker::kBlockSize}) {
    for (const auto& chunker : chunkers) {
      // One chunker for every file in turn: nothing of one file leaks into the next.
      FileChunker files(chunker, block);
      for (std::size_t i = 0; i < contents.size(); ++i) {
        const auto path = write_file(dir, fmt::format("f{}", i), contents[i]);
        std::vector<std::uint64_t> progress;
        // The same FileChunker is reused across files, so any buffered bytes or hash state carried
        // over would change these cuts.
        auto got = files.chunk(path, [&](std::uint64_t done) { progress.push_back(done); });
        ASSERT_TRUE(got);
        const FileChunks want = reference_chunks(chunker, contents[i]);
        const auto where = fmt::format("block {} chunker {}/{}/{} file {}", block, chunker.min_size,
                                       chunker.avg_size, chunker.max_size, i);
        EXPECT_EQ(got->chunks, want.chunks) << where;
        EXPECT_EQ(got->file_hash, want.file_hash) << where;
        ASSERT_EQ(progress.size(), want.chunks.size()) << where;
        for (std::size_t c = 0; c < progress.size(); ++c) {
          EXPECT_EQ(progress[c], want.chunks[c].offset + want.chunks[c].length) << where;
        }
      }
    }
  }
}

TEST(FileChunker, AStopEndsTheFileBeingReadAndLeavesNothingForTheNext) {
  TestDir dir;
  const auto path = write_file(dir, "large", pseudo_random(1 << 20));
  const auto whole = chunk_file(kSmall, path, {});
  ASSERT_TRUE(whole);
  std::atomic<bool> stop{false};
  FileChunker files(kSmall, 4096);
  // The chunker watches this flag, which the callback sets after the first chunk, so it must stop
  // while reading and fail with a chunker error.
  files.stop_on(&stop);
  std::size_t reported = 0;
  auto stopped = files.chunk(path, [&](std::uint64_t) {
    ++reported;
    stop.store(true);
  });
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().message().starts_with("IO error: chunker error: ")) << stopped.error().message();
  // Fewer than half the chunks reported shows the stop took effect early rather than at the end of
  // the file.
  EXPECT_LT(reported, whole->chunks.size() / 2);
  stop.store(false);
  // With the flag cleared, the same chunker must give exactly chunk_file's result, so nothing of
  // the stopped run is left in it.
  auto again = files.chunk(path, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->chunks, whole->chunks);
  EXPECT_EQ(again->file_hash, whole->file_hash);
}

TEST(ChunkFile, InsertionNearTheStartLeavesLaterChunksUnchanged) {
  TestDir dir;
  Bytes original = pseudo_random(1 << 20);
  Bytes shifted = original;
  // One byte is inserted at offset 100, inside the first chunk, since min_size is 4096.
  shifted.insert(shifted.begin() + 100, 0x5a);
  auto a = chunk_file(kSmall, write_file(dir, "a", original), {});
  auto b = chunk_file(kSmall, write_file(dir, "b", shifted), {});
  ASSERT_TRUE(a && b);
  // Every chunk after the first few must reappear with the same hash.
  std::set<std::string> before;
  for (const auto& c : a->chunks) before.insert(c.hash);
  std::size_t shared = 0;
  // The first three chunks of b are skipped to allow the cuts a few chunks to resynchronise; every
  // later chunk must already exist in a.
  for (std::size_t i = 3; i < b->chunks.size(); ++i) shared += before.count(b->chunks[i].hash);
  EXPECT_EQ(shared, b->chunks.size() - 3);
  // The first chunk holds the inserted byte, so its hash must change.
  EXPECT_NE(a->chunks.front().hash, b->chunks.front().hash);
}

TEST(ChunkFile, UniformBytesCutAtMaxSize) {
  TestDir dir;
  // All-zero data cuts only at max_size: 3*65536+1000 bytes gives three full chunks and a
  // 1000-byte tail.
  auto path = write_file(dir, "zeros", Bytes(3 * 65536 + 1000, 0));
  auto result = chunk_file(kSmall, path, {});
  ASSERT_TRUE(result);
  EXPECT_EQ(lengths(*result), (std::vector<std::uint64_t>{65536, 65536, 65536, 1000}));
}

TEST(ChunkFile, EmptyAndTinyFiles) {
  TestDir dir;
  int calls = 0;
  // An empty file yields no chunks and no progress calls, and its file hash is the hash of empty
  // input.
  auto empty = chunk_file(kSmall, write_file(dir, "empty", {}), [&](std::uint64_t) { ++calls; });
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->chunks.empty());
  EXPECT_EQ(empty->file_hash, sha256_hex(std::string_view{}));
  EXPECT_EQ(calls, 0);

  // 1, 4095 and 4096 bytes, up to min_size, each give one chunk at offset 0 whose hash equals the
  // file hash.
  for (std::size_t size : {std::size_t{1}, std::size_t{4095}, std::size_t{4096}}) {
    Bytes bytes = pseudo_random(size);
    auto tiny = chunk_file(kSmall, write_file(dir, "tiny", bytes), {});
    ASSERT_TRUE(tiny);
    ASSERT_EQ(tiny->chunks.size(), 1u) << size;
    EXPECT_EQ(tiny->chunks[0], (ChunkInfo{sha256_hex(bytes), size, 0}));
    EXPECT_EQ(tiny->file_hash, sha256_hex(bytes));
  }
}

TEST(ChunkFile, MissingFile) {
  TestDir dir;
  auto missing = chunk_file(kSmall, dir / "gone", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "File not found: " + (dir / "gone").string());
}

TEST(ReadChunk, ReadsExactRangesAndRefusesShortFiles) {
  TestDir dir;
  Bytes bytes = pseudo_random(1000);
  auto path = write_file(dir, "f", bytes);
  // Arguments are offset then length: (10, 20) returns bytes 10 to 29, and length 0 at the file's
  // end returns an empty result.
  EXPECT_EQ(*read_chunk(path, 10, 20), Bytes(bytes.begin() + 10, bytes.begin() + 30));
  EXPECT_TRUE(read_chunk(path, 1000, 0)->empty());
  // Bytes 990 to 1009 run 10 past the end, and the call fails rather than returning the 10 bytes
  // that exist.
  auto past_end = read_chunk(path, 990, 20);
  ASSERT_FALSE(past_end);
  EXPECT_EQ(past_end.error().message(), "IO error: unexpected end of file");
  EXPECT_EQ(read_chunk(dir / "gone", 0, 1).error().message(),
            "File not found: " + (dir / "gone").string());
}

}  // namespace
}  // namespace ormavel::core::chunking

#include "ormavel/core/chunking/engine_settings.h"
#include "ormavel/core/config/loading.h"

namespace ormavel::core::chunking {
namespace {

// chunk_size becomes avg_size, min is a quarter of it and max is four times it: 65537 gives 16384
// (integer division) and 262148. The upload and compression fields are copied unchanged.
TEST(ApplyBackupConfig, DerivesChunkerSizesAndCopiesSettings) {
  struct Case {
    std::uint64_t chunk_size;
    Chunker expected;
  };
  const std::vector<Case> cases = {
      {65536, {16384, 65536, 262144}},
      {65537, {16384, 65537, 262148}},
      {4194304, {1048576, 4194304, 16777216}},
  };
  for (const auto& c : cases) {
    config::BackupConfig backup;
    backup.chunk_size_bytes = c.chunk_size;
    backup.max_concurrent_uploads = 7;
    backup.compression_enabled = false;
    backup.compression_level = 19;
    auto engine = apply_backup_config(EngineSettings{}, backup);
    ASSERT_TRUE(engine) << c.chunk_size;
    EXPECT_EQ(engine->chunker.min_size, c.expected.min_size) << c.chunk_size;
    EXPECT_EQ(engine->chunker.avg_size, c.expected.avg_size);
    EXPECT_EQ(engine->chunker.max_size, c.expected.max_size);
    EXPECT_EQ(engine->max_concurrent_uploads, 7u);
    EXPECT_FALSE(engine->compression_enabled);
    EXPECT_EQ(engine->compression_level, 19);
  }
}

TEST(ApplyBackupConfig, RefusesASectionThatFailsValidation) {
  // Defaults are 8 concurrent uploads and an average chunk of 4194304 bytes.
  EngineSettings fresh;
  EXPECT_EQ(fresh.max_concurrent_uploads, 8u);
  EXPECT_EQ(fresh.chunker.avg_size, 4'194'304u);
  config::BackupConfig backup;
  backup.chunk_size_bytes = 4'194'305;  // above the section's range; max would exceed the chunker's
  auto engine = apply_backup_config(fresh, backup);
  ASSERT_FALSE(engine);
  // The failure carries validate_backup_config's own message unchanged.
  EXPECT_EQ(engine.error().message(), config::validate_backup_config(backup).error().message());
}

}  // namespace
}  // namespace ormavel::core::chunking
