// Content-defined chunking of files (FastCDC 2020, normalisation level 1,
// seed 0) with SHA-256 chunk and file digests, and reading one chunk back.
// The cut points are part of every stored backup's format.
//
// Plain blocking functions without shared state; any thread, any number at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ormavel/core/io_error.h"

namespace ormavel::core::chunking {

// The chunker's three sizes in bytes. REQUIRES min_size <= avg_size <= max_size,
// 64 <= min_size <= 1 MiB, 256 <= avg_size <= 4 MiB, 1 KiB <= max_size <= 16 MiB.
struct Chunker {
  std::uint32_t min_size = 1'048'576;
  std::uint32_t avg_size = 4'194'304;
  std::uint32_t max_size = 16'777'216;
};

struct ChunkInfo {
  std::string hash;  // SHA-256 of the plain bytes, 64 lowercase hex digits
  std::uint64_t length = 0;
  std::uint64_t offset = 0;
  bool operator==(const ChunkInfo&) const = default;
};

struct FileChunks {
  std::vector<ChunkInfo> chunks;  // in file order, contiguous from offset 0
  std::string file_hash;          // SHA-256 of the whole file
};

struct ChunkingError {
  struct Io {
    IoError error;
  };
  struct FileNotFound {
    std::string path;
  };
  std::variant<Io, FileNotFound> value;

  // "IO error: …" or "File not found: …".
  std::string message() const;
};

// Called with the number of bytes consumed so far, after every chunk.
using ChunkProgress = std::function<void(std::uint64_t)>;

// Reads the file once as a stream (memory bounded by max_size) and returns
// all its chunks, or an error and nothing. FileNotFound when the path does not
// exist; Io with a text starting "chunker error: " when a read fails midway.
[[nodiscard]] std::expected<FileChunks, ChunkingError> chunk_file(const Chunker& chunker,
                                                                  const std::filesystem::path& path,
                                                                  const ChunkProgress& progress);

// Chunks files one after another with the same results as chunk_file, reading
// each byte once into buffers made once and reused; the whole-file digest of a
// file larger than one read block runs on a helper thread beside the chunk
// digests. One owner at a time.
class FileChunker {
 public:
  static constexpr std::size_t kBlockSize = std::size_t{1} << 18;

  // `block_size` (at least 1) is the size of each read; tests make it small
  // so that pairs of bytes and chunks straddle the blocks.
  explicit FileChunker(const Chunker& chunker, std::size_t block_size = kBlockSize);
  FileChunker(const FileChunker&) = delete;
  FileChunker& operator=(const FileChunker&) = delete;
  ~FileChunker();

  [[nodiscard]] std::expected<FileChunks, ChunkingError> chunk(const std::filesystem::path& path,
                                                               const ChunkProgress& progress);

  // Once `flag` (may be null; it must outlive the chunker) is set, the file
  // being read ends before its next read block with an Io error, so that a
  // cancel need not wait for a large file to be read to its end.
  void stop_on(const std::atomic<bool>* flag);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Exactly `length` bytes at `offset`; Io when the file ends earlier.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ChunkingError> read_chunk(const std::filesystem::path& path,
                                                                                 std::uint64_t offset,
                                                                                 std::uint64_t length);
// The same into `out` (resized; its capacity is kept for the next call).
[[nodiscard]] std::expected<void, ChunkingError> read_chunk_into(const std::filesystem::path& path,
                                                                 std::uint64_t offset, std::uint64_t length,
                                                                 std::vector<std::uint8_t>& out);
// The same into caller-given memory, all of `out` (its size is the chunk's length).
[[nodiscard]] std::expected<void, ChunkingError> read_chunk_to(const std::filesystem::path& path,
                                                               std::uint64_t offset, std::span<std::uint8_t> out);

// The cut length of the next chunk at the front of `data`, whose size is at
// most max_size (or the rest of the file). Exposed for benchmarks and tests.
std::size_t find_cut(const Chunker& chunker, const std::uint8_t* data, std::size_t size);

}  // namespace ormavel::core::chunking
