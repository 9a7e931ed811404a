/*
 * Encodes a chunk as one tag byte followed by either the plain bytes or one zstd frame, and
 * decodes it back. Compression and decompression lease their zstd contexts from per-type pools
 * that keep idle contexts for the next call. Decoding accepts four forms: the plain bytes
 * themselves when their length and SHA-256 match what is expected, a raw tag, a zstd tag, or an
 * untagged stream starting with the zstd magic. Each zstd path goes through
 * decompress_capped_into, which never lets the output grow more than one byte past the cap.
 */
#include "ormavel/core/chunking/codec.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <zstd.h>

#include "ormavel/core/crypto/digest.h"

namespace ormavel::core::chunking {
namespace {

// The tag is the first byte of every encoded chunk written by encode_chunk_to.
constexpr std::uint8_t kTagRaw = 0x00;
constexpr std::uint8_t kTagZstd = 0x01;
constexpr std::uint8_t kZstdMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};

// InvalidData marks input that cannot be decoded; Other marks library and buffer failures.
CodecError invalid(std::string text) { return {CodecError::Kind::InvalidData, std::move(text)}; }
CodecError library(std::string text) { return {CodecError::Kind::Other, std::move(text)}; }

// A context costs megabytes of fresh memory, so one is leased per call and
// kept for the next. A pool, not one per thread: mingw's runtime frees a
// thread's locals before their destructors run, which would free garbage.
template <class Ctx, Ctx* (*make)(), std::size_t (*release)(Ctx*)>
class ContextPool {
 public:
  // At most as many idle contexts as workers may run at once.
  static constexpr std::size_t kKept = 32;

  // Holds one context for a scope and returns it to the pool on destruction; copying is deleted so
  // a context is given back only once.
  class Lease {
   public:
    explicit Lease(ContextPool& pool) : pool_(pool), ctx_(pool.take()) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { pool_.give_back(ctx_); }
    Ctx* get() const { return ctx_; }

   private:
    ContextPool& pool_;
    Ctx* ctx_;
  };

  // Never destroyed: a worker may still hold a lease while the process ends.
  static ContextPool& instance() {
    static ContextPool* pool = new ContextPool;
    return *pool;
  }

 private:
  ContextPool() { idle_.reserve(kKept); }

  // The lock is dropped before make(), so creating a context never blocks other threads.
  Ctx* take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        Ctx* ctx = idle_.back();
        idle_.pop_back();
        return ctx;
      }
    }
    return make();
  }
  // A null context from a failed make() is not kept; beyond kKept idle contexts, extras are freed.
  void give_back(Ctx* ctx) {
    if (ctx == nullptr) return;
    {
      std::lock_guard lock(mutex_);
      if (idle_.size() < kKept) {
        idle_.push_back(ctx);
        return;
      }
    }
    release(ctx);
  }

  std::mutex mutex_;
  std::vector<Ctx*> idle_;
};

using Compressors = ContextPool<ZSTD_CCtx, ZSTD_createCCtx, ZSTD_freeCCtx>;
using Decompressors = ContextPool<ZSTD_DCtx, ZSTD_createDCtx, ZSTD_freeDCtx>;

}  // namespace

std::expected<std::size_t, CodecError> encode_chunk_to(std::span<const std::uint8_t> plain, bool compress,
                                                       int level, std::span<std::uint8_t> out) {
  // Raw output needs the plain size plus the tag, so 100 plain bytes need 101; compressed output
  // needs the full zstd bound.
  if (out.size() < (compress ? encoded_size_bound(plain.size()) : plain.size() + 1)) {
    return std::unexpected(library("encode buffer too small"));
  }
  if (!compress) {
    out[0] = kTagRaw;
    std::copy(plain.begin(), plain.end(), out.begin() + 1);
    return plain.size() + 1;
  }
  // The lease returns the context to the pool when this function returns, on success and on error
  // alike.
  const Compressors::Lease lease(Compressors::instance());
  ZSTD_CCtx* ctx = lease.get();
  if (ctx == nullptr) return std::unexpected(library("failed to create a zstd compressor"));
  out[0] = kTagZstd;
  const std::size_t written =
      ZSTD_compressCCtx(ctx, out.data() + 1, out.size() - 1, plain.data(), plain.size(), level);
  if (ZSTD_isError(written)) return std::unexpected(library(ZSTD_getErrorName(written)));
  return 1 + written;
}

std::expected<void, CodecError> encode_chunk_into(std::span<const std::uint8_t> plain, bool compress,
                                                  int level, std::vector<std::uint8_t>& out) {
  // The buffer is sized for the worst case, then shrunk to the bytes actually written.
  out.resize(compress ? encoded_size_bound(plain.size()) : plain.size() + 1);
  auto written = encode_chunk_to(plain, compress, level, out);
  if (!written) return std::unexpected(std::move(written.error()));
  out.resize(*written);
  return {};
}

// One tag byte plus the largest frame zstd can emit for this input.
std::size_t encoded_size_bound(std::size_t plain_size) { return 1 + ZSTD_compressBound(plain_size); }

std::expected<std::vector<std::uint8_t>, CodecError> encode_chunk(
    std::span<const std::uint8_t> plain, bool compress, int level) {
  std::vector<std::uint8_t> out;
  if (auto ok = encode_chunk_into(plain, compress, level, out); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return out;
}

std::expected<void, CodecError> decode_chunk_into(std::span<const std::uint8_t> encoded,
                                                  std::uint64_t expected_length,
                                                  std::optional<std::string_view> expected_hash,
                                                  std::uint64_t limit, std::vector<std::uint8_t>& out) {
  out.clear();
  // The expected length is checked against the limit before any bytes are copied or decompressed.
  if (expected_length > limit) return std::unexpected(invalid("Chunk exceeds decompression limit"));
  // A chunk stored unencoded is recognised by its length and hash before the tag is read, since
  // its first byte may be any value, including a tag.
  if (encoded.size() == expected_length && expected_hash &&
      crypto::sha256_hex(encoded) == *expected_hash) {
    out.assign(encoded.begin(), encoded.end());
    return {};
  }
  if (encoded.empty()) return std::unexpected(invalid("Unknown authenticated chunk codec"));
  // A raw payload larger than the limit is not taken here; its 0x00 first byte matches neither the
  // zstd tag nor the magic, so it ends in the unknown-codec error.
  if (encoded[0] == kTagRaw && encoded.size() - 1 <= limit) {
    out.assign(encoded.begin() + 1, encoded.end());
    return {};
  }
  if (encoded[0] == kTagZstd) return decompress_capped_into(encoded.subspan(1), limit, out);
  // An untagged stream that starts with the zstd magic is decompressed whole, magic included.
  if (encoded.size() >= 4 && std::equal(kZstdMagic, kZstdMagic + 4, encoded.begin())) {
    return decompress_capped_into(encoded, limit, out);
  }
  return std::unexpected(invalid("Unknown authenticated chunk codec"));
}

std::expected<std::vector<std::uint8_t>, CodecError> decode_chunk(
    std::span<const std::uint8_t> encoded, std::uint64_t expected_length,
    std::optional<std::string_view> expected_hash, std::uint64_t limit) {
  std::vector<std::uint8_t> out;
  auto decoded = decode_chunk_into(encoded, expected_length, expected_hash, limit, out);
  if (!decoded) return std::unexpected(decoded.error());
  return out;
}

// Streams the frames into out, one decoder call per step, and succeeds only when all input is
// consumed at a frame boundary. Reaching cap + 1 output bytes means the cap was exceeded, and the
// function fails.
std::expected<void, CodecError> decompress_capped_into(std::span<const std::uint8_t> frames, std::uint64_t cap,
                                                       std::vector<std::uint8_t>& out) {
  out.clear();
  const Decompressors::Lease ctx(Decompressors::instance());
  if (ctx.get() == nullptr) return std::unexpected(library("failed to create a zstd decompressor"));
  // A pooled context may carry state from its previous user; the reset clears that state and keeps
  // the parameters.
  ZSTD_DCtx_reset(ctx.get(), ZSTD_reset_session_only);
  // The output never grows past cap + 1 bytes, whatever the frames claim.
  const std::uint64_t hard_limit = cap == UINT64_MAX ? cap : cap + 1;
  // A frame that states its size gets its buffer at once (never beyond the
  // cap); the size is only a hint, the cap is enforced on what comes out.
  const unsigned long long stated = ZSTD_getFrameContentSize(frames.data(), frames.size());
  // Example: with a stated size of 1000 and a cap of 4096, the hint is 1001, so the whole frame
  // fits in one step with a byte to spare.
  std::uint64_t hint = 0;
  if (stated != ZSTD_CONTENTSIZE_UNKNOWN && stated != ZSTD_CONTENTSIZE_ERROR) {
    hint = std::min<std::uint64_t>({hard_limit, stated + 1, kRestoreDecodeLimit + 1});
    out.reserve(static_cast<std::size_t>(hint));
  }
  ZSTD_inBuffer input{frames.data(), frames.size(), 0};
  std::size_t pending = 0;  // 0 between frames: the stream may end here
  while (out.size() < hard_limit) {
    // Success requires every input byte consumed and pending at 0, meaning the last frame is
    // complete.
    if (input.pos == input.size && pending == 0) return {};
    const std::uint64_t room = hard_limit - out.size();
    // The stated size first (a buffer reserved for bigger chunks is not
    // zeroed beyond it), then growth in steps as large as what came out.
    const std::uint64_t want = out.size() < hint ? hint - out.size()
                                                 : std::max({out.size(), out.capacity() - out.size(),
                                                             ZSTD_DStreamOutSize()});
    // Example: after the hint is used up at 1001 bytes, the next step asks for at least 1001 more,
    // so the buffer roughly doubles, clipped by the room left.
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(room, want));
    const std::size_t before = out.size();
    // out is grown before decoding so the decoder writes straight into it, then trimmed to what it
    // produced.
    out.resize(before + step);
    ZSTD_outBuffer output{out.data() + before, step, 0};
    pending = ZSTD_decompressStream(ctx.get(), &output, &input);
    out.resize(before + output.pos);
    // The error is checked after trimming, so out never keeps unwritten bytes.
    if (ZSTD_isError(pending)) return std::unexpected(library(ZSTD_getErrorName(pending)));
    // When all input is gone, the decoder still wants more, and it left output room unused, the
    // frame is truncated. A full output instead loops for more room.
    if (input.pos == input.size && pending != 0 && output.pos < output.size) {
      return std::unexpected(library("incomplete zstd frame"));
    }
  }
  // The loop ends only at hard_limit, meaning at least cap + 1 bytes came out.
  return std::unexpected(
      invalid(fmt::format("decompressed chunk exceeds {}-byte cap (possible zstd bomb)", cap)));
}

std::expected<std::vector<std::uint8_t>, CodecError> decompress_capped(
    std::span<const std::uint8_t> frames, std::uint64_t cap) {
  std::vector<std::uint8_t> out;
  auto decoded = decompress_capped_into(frames, cap, out);
  if (!decoded) return std::unexpected(decoded.error());
  return out;
}

}  // namespace ormavel::core::chunking
