// The encoded form of a chunk: a tag byte (0x00 raw, 0x01 Zstandard) and the
// payload. Decoding also accepts the older untagged raw and bare Zstandard
// forms, and never decompresses more than one byte beyond its limit.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ormavel::core::chunking {

struct CodecError {
  enum class Kind {
    InvalidData,  // no accepted form, or over the limit
    Other,        // the compression library failed
  };
  Kind kind;
  std::string text;

  const std::string& message() const { return text; }
};

inline constexpr std::uint64_t kRestoreDecodeLimit = 64ull * 1024 * 1024;

// Tag 0x01 and one Zstandard frame at `level` when `compress`, else tag 0x00
// and the plain bytes.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, CodecError> encode_chunk(std::span<const std::uint8_t> plain,
                                                                                bool compress, int level);

// The same into `out`, which is resized and keeps its capacity between calls,
// so a worker that reuses one buffer touches no fresh memory. The compressor's
// context is kept per thread. On failure `out` holds nothing of value.
std::expected<void, CodecError> encode_chunk_into(std::span<const std::uint8_t> plain, bool compress,
                                                  int level, std::vector<std::uint8_t>& out);

// The same into caller-given memory of at least encoded_size_bound(plain.size())
// bytes, which is never cleared first; returns the bytes written.
std::expected<std::size_t, CodecError> encode_chunk_to(std::span<const std::uint8_t> plain, bool compress,
                                                       int level, std::span<std::uint8_t> out);

// The most bytes that encode_chunk_into writes for `plain_size` plain bytes,
// for callers that size their buffers once.
std::size_t encoded_size_bound(std::size_t plain_size);

// The plain bytes of an encoded chunk. The caller still checks the result's
// length and hash; only the untagged raw form is recognised by them.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, CodecError> decode_chunk(
    std::span<const std::uint8_t> encoded, std::uint64_t expected_length, std::optional<std::string_view> expected_hash,
    std::uint64_t limit);
// The same into `out`, which keeps its capacity between calls.
std::expected<void, CodecError> decode_chunk_into(std::span<const std::uint8_t> encoded,
                                                  std::uint64_t expected_length,
                                                  std::optional<std::string_view> expected_hash,
                                                  std::uint64_t limit, std::vector<std::uint8_t>& out);

// Decompresses one or more concatenated Zstandard frames; fails once more
// than `cap` bytes would come out, having produced at most cap + 1.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, CodecError> decompress_capped(
    std::span<const std::uint8_t> frames, std::uint64_t cap);
std::expected<void, CodecError> decompress_capped_into(std::span<const std::uint8_t> frames, std::uint64_t cap,
                                                       std::vector<std::uint8_t>& out);

}  // namespace ormavel::core::chunking
