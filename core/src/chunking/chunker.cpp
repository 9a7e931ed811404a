#include "ormavel/core/chunking/chunker.h"

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "gear.h"
#include "ormavel/core/crypto/digest.h"
#include "ormavel/core/encoding.h"
#include "ormavel/platform/file_reader.h"

namespace ormavel::core::chunking {
namespace {

struct Masks {
  std::uint64_t small, small_shifted, large, large_shifted;
};

Masks masks_for(const Chunker& chunker) {
  const int bits = static_cast<int>(std::lround(std::log2(static_cast<double>(chunker.avg_size))));
  const std::uint64_t small = kMasks[bits + 1];
  const std::uint64_t large = kMasks[bits - 1];
  return {small, small << 1, large, large << 1};
}

// Advances the gear hash over the byte pairs from `i` up to `pair_end`, two
// bytes per turn with the shifted table as FastCDC 2020 does. Returns the cut
// length, or 0 when no cut was found (a cut never lies before min_size).
inline std::size_t scan_pairs(const std::uint8_t* data, std::size_t& i, std::size_t pair_end,
                              std::uint64_t& hash, std::uint64_t mask, std::uint64_t mask_shifted) {
  for (; i < pair_end; ++i) {
    const std::size_t a = 2 * i;
    hash = (hash << 2) + kGearShifted[data[a]];
    if ((hash & mask_shifted) == 0) return a;
    hash += kGear[data[a + 1]];
    if ((hash & mask) == 0) return a + 1;
  }
  return 0;
}

std::size_t cut(const Chunker& chunker, const Masks& masks, const std::uint8_t* data,
                std::size_t size) {
  if (size <= chunker.min_size) return size;
  const std::size_t remaining = size;
  const std::size_t center = size < chunker.avg_size ? size : chunker.avg_size;
  std::uint64_t hash = 0;
  std::size_t i = chunker.min_size / 2;
  if (auto at = scan_pairs(data, i, center / 2, hash, masks.small, masks.small_shifted)) return at;
  if (auto at = scan_pairs(data, i, remaining / 2, hash, masks.large, masks.large_shifted)) return at;
  return remaining;
}

ChunkingError open_error(const std::filesystem::path& path, const IoError& error) {
  if (platform::is_not_found(error)) {
    return {ChunkingError::FileNotFound{path.string()}};
  }
  return {ChunkingError::Io{error}};
}

ChunkingError stream_error(const IoError& error) {
  return {ChunkingError::Io{IoError::other(fmt::format("chunker error: {}", error.message()))}};
}

}  // namespace

std::string ChunkingError::message() const {
  if (const auto* io = std::get_if<Io>(&value)) return fmt::format("IO error: {}", io->error.message());
  return fmt::format("File not found: {}", std::get<FileNotFound>(value).path);
}

std::size_t find_cut(const Chunker& chunker, const std::uint8_t* data, std::size_t size) {
  return cut(chunker, masks_for(chunker), data, size);
}

std::expected<FileChunks, ChunkingError> chunk_file(const Chunker& chunker,
                                                    const std::filesystem::path& path,
                                                    const ChunkProgress& progress) {
  auto file = platform::open_for_shared_reading(path);
  if (!file) return std::unexpected(open_error(path, file.error()));

  const Masks masks = masks_for(chunker);
  std::vector<std::uint8_t> buffer(chunker.max_size);
  std::size_t filled = 0;
  bool at_end = false;
  crypto::Sha256 file_digest;
  crypto::Sha256 chunk_digest;
  FileChunks result;
  std::uint64_t processed = 0;

  for (;;) {
    while (!at_end && filled < buffer.size()) {
      auto n = platform::read_some(*file, std::span(buffer).subspan(filled));
      if (!n) return std::unexpected(stream_error(n.error()));
      if (*n == 0) at_end = true;
      filled += *n;
    }
    if (filled == 0) break;
    const std::size_t length = cut(chunker, masks, buffer.data(), filled);
    const std::span<const std::uint8_t> bytes(buffer.data(), length);
    file_digest.update(bytes);
    chunk_digest.update(bytes);
    result.chunks.push_back({to_hex(chunk_digest.finish()), length, processed});
    processed += length;
    if (progress) progress(processed);
    std::memmove(buffer.data(), buffer.data() + length, filled - length);
    filled -= length;
  }
  result.file_hash = to_hex(file_digest.finish());
  return result;
}

std::expected<void, ChunkingError> read_chunk_into(const std::filesystem::path& path,
                                                   std::uint64_t offset, std::uint64_t length,
                                                   std::vector<std::uint8_t>& out) {
  auto file = platform::open_for_shared_reading(path);
  if (!file) return std::unexpected(open_error(path, file.error()));
  if (auto sought = platform::seek_to(*file, offset); !sought) {
    return std::unexpected(ChunkingError{ChunkingError::Io{sought.error()}});
  }
  out.resize(length);
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = platform::read_some(*file, std::span(out).subspan(done));
    if (!n) return std::unexpected(ChunkingError{ChunkingError::Io{n.error()}});
    if (*n == 0) {
      return std::unexpected(ChunkingError{ChunkingError::Io{IoError::other("unexpected end of file")}});
    }
    done += *n;
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, ChunkingError> read_chunk(
    const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length) {
  std::vector<std::uint8_t> out;
  if (auto ok = read_chunk_into(path, offset, length, out); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace ormavel::core::chunking
