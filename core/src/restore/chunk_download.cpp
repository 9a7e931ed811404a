/*
 * Downloads one encrypted chunk of a restore and turns it back into plain bytes. fetch_chunk_body
 * reads the body under a size cap derived from the chunk length and retries transient storage
 * failures. open_and_verify_chunk and its in-place form split off the nonce, decrypt with a
 * per-chunk key or the legacy key, then decode and check length and hash. chunk_buffer_sizes and
 * ChunkBuffers size reusable buffers for the largest chunk, so smaller chunks need no growth.
 */
#include "ormavel/core/restore/chunk_download.h"

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <fmt/format.h>
#include <zstd.h>

#include "ormavel/core/chunking/codec.h"
#include "ormavel/core/crypto/digest.h"
#include "ormavel/core/crypto/keys.h"
#include "ormavel/core/crypto/seal.h"
#include "ormavel/core/encoding.h"

namespace ormavel::core::restore {

std::uint64_t max_chunk_body_size(std::uint64_t length) {
  // Nothing beyond the cap decodes, so nothing beyond its bound is worth reading.
  const std::uint64_t plain = std::min(length, kChunkDecodeCap);
  // The bound is the nonce, the tag, one byte, and zstd's worst-case compressed size of the capped
  // length.
  return crypto::kNonceSize + crypto::kTagSize + 1 + ZSTD_compressBound(static_cast<std::size_t>(plain));
}

ChunkBufferSizes chunk_buffer_sizes(std::uint64_t largest) {
  // The length is capped first, so an oversized chunk cannot ask for more than the decode cap
  // allows.
  const std::size_t plain_size = static_cast<std::size_t>(std::min(largest, kChunkDecodeCap));
  // One plain byte more: the decoder asks for room past the stated size to see the end.
  return {static_cast<std::size_t>(max_chunk_body_size(plain_size)), chunking::encoded_size_bound(plain_size),
          plain_size + 1};
}

// After this reserve, chunks up to `largest` fit without growing the vectors.
void ChunkBuffers::reserve_for(std::uint64_t largest) {
  const ChunkBufferSizes sizes = chunk_buffer_sizes(largest);
  body.reserve(sizes.body);
  opened.reserve(sizes.opened);
  plain.reserve(sizes.plain);
}

std::expected<void, std::string> fetch_chunk_body(const storage::StorageClient& storage, const ChunkSource& chunk,
                                                  std::string& body, const std::atomic<bool>* cancel,
                                                  const std::atomic<bool>* stop) {
  const std::uint64_t cap = max_chunk_body_size(chunk.length);
  auto fetched = storage.storage_fetch_into(chunk.url, chunk.headers, static_cast<std::size_t>(cap), body, cancel, stop);
  // There are at most kTransientRetries retries after the first attempt. Each waits a pause that
  // takes the failure's retry_after into account, and cancellation during a pause ends the
  // retries.
  for (unsigned retries = 0; !fetched && storage::is_transient_failure(fetched.error()) &&
                             retries < storage::kTransientRetries;
       ++retries) {
    const auto pause = storage::transient_pause(fetched.error().retry_after, retries);
    if (!storage::pause_unless_cancelled(storage.clock(), pause, cancel, stop)) break;
    fetched = storage.storage_fetch_into(chunk.url, chunk.headers, static_cast<std::size_t>(cap), body, cancel, stop);
  }
  if (!fetched) {
    // Once cancel or stop is set, any failure reads as cancelled, whatever its cause.
    if ((cancel != nullptr && cancel->load()) || (stop != nullptr && stop->load())) {
      return std::unexpected(std::string("Restore cancelled"));
    }
    if (fetched.error().kind == storage::StorageError::Kind::Http &&
        fetched.error().transport == http::ErrorKind::BodyTooLarge) {
      return std::unexpected(std::string("Downloaded chunk payload is larger than expected"));
    }
    return std::unexpected(fetched.error().message());
  }
  return {};
}

std::expected<void, std::string> open_and_verify_chunk(std::span<const std::uint8_t> body, const ChunkSource& chunk,
                                                       const crypto::Key& account_key,
                                                       const crypto::Key& legacy_key,
                                                       std::string_view server_path, ChunkBuffers& buffers) {
  // Forwards to the overload below using the buffers' own opened and plain vectors.
  return open_and_verify_chunk(body, chunk, account_key, legacy_key, server_path, buffers.opened, buffers.plain);
}

namespace {

// The opened bytes decoded into `plain` and checked against the chunk's length and hash.
std::expected<void, std::string> decode_and_verify(std::span<const std::uint8_t> opened, const ChunkSource& chunk,
                                                   std::string_view server_path, std::vector<std::uint8_t>& plain) {
  std::optional<std::string_view> hash;
  if (chunk.hash) hash = *chunk.hash;
  auto decoded = chunking::decode_chunk_into(opened, chunk.length, hash, kChunkDecodeCap, plain);
  if (!decoded) return std::unexpected("IO error: " + decoded.error().message());
  // The decoded size must equal the stated length exactly.
  if (plain.size() != chunk.length) {
    const std::size_t got = plain.size();
    plain.clear();
    return std::unexpected(fmt::format("Chunk {} for {} expanded to {} bytes, expected at least {}", chunk.offset,
                                       server_path, got, chunk.length));
  }
  // A plain string compare against the stored hex hash.
  if (chunk.hash && crypto::sha256_hex(plain) != *chunk.hash) {
    plain.clear();
    return std::unexpected(std::string("Restored chunk hash mismatch"));
  }
  return {};
}

// The chunk's own key when its hash is known and the body opens with it, else the legacy key.
template <typename Open>
std::expected<void, std::string> open_with_either_key(const ChunkSource& chunk, const crypto::Key& account_key,
                                                      const crypto::Key& legacy_key, const Open& open) {
  if (chunk.hash) {
    // A hash that is not valid hex skips the per-chunk key.
    if (auto digest = from_hex(*chunk.hash)) {
      const crypto::Key chunk_key = crypto::derive_chunk_key(account_key, *digest);
      // A failure with the chunk key falls through to the legacy key, and only the legacy
      // attempt's error is reported.
      if (open(chunk_key)) return {};
    }
  }
  if (auto legacy = open(legacy_key); !legacy) return std::unexpected(std::string(crypto::message(legacy.error())));
  return {};
}

// A downloaded body is the nonce followed by the sealed chunk.
template <typename Byte>
std::expected<std::pair<std::span<Byte>, std::span<Byte>>, std::string> split_body(std::span<Byte> body) {
  if (body.size() < crypto::kNonceSize) return std::unexpected(std::string("Downloaded chunk payload is truncated"));
  return std::pair{body.first(crypto::kNonceSize), body.subspan(crypto::kNonceSize)};
}

}  // namespace

std::expected<void, std::string> open_and_verify_chunk(std::span<const std::uint8_t> body, const ChunkSource& chunk,
                                                       const crypto::Key& account_key,
                                                       const crypto::Key& legacy_key, std::string_view server_path,
                                                       std::vector<std::uint8_t>& opened_bytes,
                                                       std::vector<std::uint8_t>& plain) {
  // Cleared first, so plain is empty on every early return before decoding.
  plain.clear();
  auto parts = split_body(body);
  if (!parts) return std::unexpected(std::move(parts.error()));
  const auto [nonce, sealed] = *parts;
  auto opened = open_with_either_key(chunk, account_key, legacy_key, [&](const crypto::Key& key) {
    return crypto::open_chunk_into(key.bytes(), nonce, sealed, opened_bytes);
  });
  if (!opened) return opened;
  return decode_and_verify(opened_bytes, chunk, server_path, plain);
}

std::expected<void, std::string> open_and_verify_chunk_in_place(std::span<std::uint8_t> body,
                                                                const ChunkSource& chunk,
                                                                const crypto::Key& account_key,
                                                                const crypto::Key& legacy_key,
                                                                std::string_view server_path,
                                                                std::vector<std::uint8_t>& plain) {
  plain.clear();
  auto parts = split_body(body);
  if (!parts) return std::unexpected(std::move(parts.error()));
  const auto [nonce, sealed] = *parts;
  auto opened = open_with_either_key(chunk, account_key, legacy_key, [&](const crypto::Key& key) {
    return crypto::open_chunk_in_place(key.bytes(), nonce, sealed);
  });
  if (!opened) return opened;
  // Decoding reads the opened bytes straight from body, dropping the last kTagSize bytes of the
  // sealed part, so no separate opened buffer is used.
  return decode_and_verify(sealed.first(sealed.size() - crypto::kTagSize), chunk, server_path, plain);
}

}  // namespace ormavel::core::restore
