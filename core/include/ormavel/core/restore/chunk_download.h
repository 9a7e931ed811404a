// One restored chunk: its body fetched from the storage endpoint (read to at
// most the stated length plus the seal's overhead), opened with the chunk key
// or else the legacy key, decoded and checked against its length and hash.
// Nothing of a chunk that does not verify is handed on. Any thread; each
// worker keeps its own ChunkBuffers and reuses them for every chunk.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ormavel/core/crypto/key.h"
#include "ormavel/core/storage/storage_client.h"

namespace ormavel::core::restore {

// Decoded chunks larger than this are refused (and never decompressed beyond it).
inline constexpr std::uint64_t kChunkDecodeCap = 64ull * 1024 * 1024;

// The download instructions of one chunk.
struct ChunkSource {
  std::string url;
  std::optional<std::string> hash;  // lowercase hex SHA-256 of the plain chunk
  std::map<std::string, std::string> headers;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;  // plain bytes
};

// What each buffer needs for chunks of up to `largest` plain bytes (at most
// the decode cap), so that no such chunk makes a buffer move to fresh memory.
struct ChunkBufferSizes {
  std::size_t body = 0;
  std::size_t opened = 0;
  std::size_t plain = 0;
};
ChunkBufferSizes chunk_buffer_sizes(std::uint64_t largest);

// The buffers of one worker. After a successful `open_and_verify_chunk`,
// `plain` holds exactly the chunk's verified bytes; their capacity is kept
// between chunks.
struct ChunkBuffers {
  std::string body;
  std::vector<std::uint8_t> opened;
  std::vector<std::uint8_t> plain;

  // Room as chunk_buffer_sizes(largest) says.
  void reserve_for(std::uint64_t largest);
};

// The bytes a sealed body may have for an encoded chunk of `length` plain
// bytes: nonce, tag, the codec's tag byte and the compressor's worst case.
std::uint64_t max_chunk_body_size(std::uint64_t length);

// Fetches one chunk's body into `body` (cleared first, its capacity kept),
// trying again after a 429, a 5xx or a reset as storage::is_transient_failure
// says, at most storage::kTransientRetries times, paused on the storage
// client's clock until `cancel` or `stop`.
// Failure texts: the storage client's ("HTTP error: …", "Download failed: …"),
// "Downloaded chunk payload is larger than expected" for a body beyond
// max_chunk_body_size, and "Restore cancelled" when `cancel` is set (the
// fetch stops within about 100 ms). `stop` ends the fetch as `cancel` does,
// with the same text.
std::expected<void, std::string> fetch_chunk_body(const storage::StorageClient& storage, const ChunkSource& chunk,
                                                  std::string& body, const std::atomic<bool>* cancel,
                                                  const std::atomic<bool>* stop = nullptr);

// Opens, decodes and verifies a fetched body into `buffers.plain`. Failure
// texts: "Downloaded chunk payload is truncated", the decryption text, "IO
// error: …" from the decoder, "Chunk {offset} for {server_path} expanded to
// {n} bytes, expected at least {length}", "Restored chunk hash mismatch".
std::expected<void, std::string> open_and_verify_chunk(std::span<const std::uint8_t> body, const ChunkSource& chunk,
                                                       const crypto::Key& account_key,
                                                       const crypto::Key& legacy_key,
                                                       std::string_view server_path, ChunkBuffers& buffers);
// The same with the opened bytes in `opened` and the verified ones in `plain`.
std::expected<void, std::string> open_and_verify_chunk(std::span<const std::uint8_t> body, const ChunkSource& chunk,
                                                       const crypto::Key& account_key,
                                                       const crypto::Key& legacy_key, std::string_view server_path,
                                                       std::vector<std::uint8_t>& opened,
                                                       std::vector<std::uint8_t>& plain);

// The same, opening the body where it lies instead of into a buffer of its
// own (the body then holds the opened bytes), so a worker needs no `opened`
// buffer. On failure the body is no longer a sealed chunk either.
std::expected<void, std::string> open_and_verify_chunk_in_place(std::span<std::uint8_t> body,
                                                                const ChunkSource& chunk,
                                                                const crypto::Key& account_key,
                                                                const crypto::Key& legacy_key,
                                                                std::string_view server_path,
                                                                std::vector<std::uint8_t>& plain);

}  // namespace ormavel::core::restore
