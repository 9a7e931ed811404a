#include "ormavel/core/chunking/chunker.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "gear.h"
#include "ormavel/core/crypto/digest.h"
#include "ormavel/core/encoding.h"
#include "ormavel/platform/file_reader.h"
#include "ormavel/platform/large_buffer.h"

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

// The cut rules of `cut` applied to a stream that arrives piece by piece:
// the same pairs of bytes, masks and bounds, with a pair that straddles two
// pieces left for the next one.
class CutScanner {
 public:
  CutScanner(const Chunker& chunker, const Masks& masks)
      : masks_(masks),
        skip_end_(chunker.min_size / 2 * 2),
        small_pairs_(chunker.avg_size / 2),
        pair_limit_(chunker.max_size / 2),
        max_size_(chunker.max_size) {}

  // Bytes of the current chunk consumed so far.
  std::size_t position() const { return pos_; }

  void restart() {
    pos_ = 0;
    hash_ = 0;
  }

  // Scans the `avail` bytes at `data`, which are the chunk's bytes from
  // position() on. Returns the cut length when the chunk ends within them,
  // else 0 once every whole pair is consumed (at most one byte is left).
  std::size_t scan(const std::uint8_t* data, std::size_t avail) {
    if (pos_ < skip_end_) {
      const std::size_t step = std::min(avail, skip_end_ - pos_);
      pos_ += step;
      data += step;
      avail -= step;
      if (pos_ < skip_end_) return 0;
    }
    for (;;) {
      std::size_t pair = pos_ / 2;
      if (pair >= pair_limit_) return avail >= max_size_ - pos_ ? max_size_ : 0;
      const bool small = pair < small_pairs_;
      const std::size_t region_end = small ? std::min(small_pairs_, pair_limit_) : pair_limit_;
      const std::size_t end = std::min(region_end, pair + avail / 2);
      if (end == pair) return 0;
      const std::uint64_t mask = small ? masks_.small : masks_.large;
      const std::uint64_t mask_shifted = small ? masks_.small_shifted : masks_.large_shifted;
      std::uint64_t hash = hash_;
      const std::uint8_t* p = data;
      for (; pair < end; ++pair, p += 2) {
        hash = (hash << 2) + kGearShifted[p[0]];
        if ((hash & mask_shifted) == 0) return 2 * pair;
        hash += kGear[p[1]];
        if ((hash & mask) == 0) return 2 * pair + 1;
      }
      hash_ = hash;
      const std::size_t used = static_cast<std::size_t>(p - data);
      pos_ += used;
      data = p;
      avail -= used;
    }
  }

 private:
  const Masks masks_;
  const std::size_t skip_end_;     // no cut is looked for before this position
  const std::size_t small_pairs_;  // pairs below this index use the small mask
  const std::size_t pair_limit_;   // pairs from this index on would pass max_size
  const std::size_t max_size_;
  std::size_t pos_ = 0;
  std::uint64_t hash_ = 0;
};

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

// One helper thread that hashes the pieces posted to it, in order, into one
// digest after another; a piece may end a digest, or only look at it (the
// digest so far, the stream going on), whose hex form is then kept. A piece
// may also mark the end of a read block, which the reader counts to know
// when the block's slot is free again.
class DigestLane {
 public:
  DigestLane()
      : thread_([this](std::stop_token stop) { run(stop); }) {}

  ~DigestLane() {
    thread_.request_stop();
    {
      std::lock_guard lock(mutex_);
    }
    changed_.notify_all();
  }

  void post(std::span<const std::uint8_t> bytes, bool ends_digest, bool ends_block, bool looks = false) {
    {
      std::lock_guard lock(mutex_);
      pieces_.push_back({bytes, ends_digest, ends_block, looks});
    }
    changed_.notify_all();
  }

  // Waits until `count` blocks of the current file have been hashed.
  void wait_blocks(std::uint64_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return blocks_ >= count; });
  }

  // Waits for every posted piece, and returns the digests finished since the
  // last call (and, with `rest`, the digest of what came after them).
  std::vector<std::string> drain(std::string* rest = nullptr) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return pieces_.empty() && !busy_; });
    if (rest != nullptr) *rest = to_hex(digest_.finish());
    blocks_ = 0;
    return std::exchange(finished_, {});
  }

  // Forgets the current file's partial digest (after a read failure).
  void reset() {
    drain();
    std::lock_guard lock(mutex_);
    digest_.finish();
  }

 private:
  struct Piece {
    std::span<const std::uint8_t> bytes;
    bool ends_digest = false;
    bool ends_block = false;
    bool looks = false;
  };

  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stop.stop_requested() || !pieces_.empty(); });
      if (stop.stop_requested()) return;
      const Piece piece = pieces_.front();
      pieces_.pop_front();
      busy_ = true;
      lock.unlock();
      digest_.update(piece.bytes);
      std::string hex = piece.ends_digest ? to_hex(digest_.finish())
                        : piece.looks     ? to_hex(digest_.so_far())
                                          : std::string();
      lock.lock();
      busy_ = false;
      if (piece.ends_digest || piece.looks) finished_.push_back(std::move(hex));
      if (piece.ends_block) ++blocks_;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Piece> pieces_;
  bool busy_ = false;
  std::uint64_t blocks_ = 0;
  std::vector<std::string> finished_;
  crypto::Sha256 digest_;
  std::jthread thread_;  // last: it starts once the members above exist
};

// The read blocks form a ring; each slot keeps a copy of the previous
// block's last byte in front of its data, so that a pair of bytes across the
// two blocks is contiguous. A file of one block is hashed on the reading
// thread; a larger one has its whole-file digest and its chunk digests made
// by two helper lanes while the reader looks for the next cuts, and a slot is
// read into again only once both lanes are past it. The first chunk starts
// where the file does, so its digest is the whole-file digest as it stands at
// the first cut: the file lane gives it, and the chunk lane starts with the
// second chunk.
struct FileChunker::Impl {
  static constexpr std::size_t kSlots = 8;
  static constexpr std::size_t kFront = 64;  // the carried byte sits at kFront - 1

  Impl(const Chunker& c, std::size_t block)
      : chunker(c), masks(masks_for(c)), block_size(std::max<std::size_t>(block, 1)) {}

  std::uint8_t* slot(std::uint64_t seq) { return ring.data() + (seq % kSlots) * (kFront + block_size) + kFront; }

  std::expected<FileChunks, ChunkingError> chunk(const std::filesystem::path& path, const ChunkProgress& progress);

  const Chunker chunker;
  const Masks masks;
  const std::size_t block_size;
  platform::LargeBuffer ring;  // in huge pages where offered: a fresh small page costs more than its read
  crypto::Sha256 chunk_digest;           // a one-block file's
  std::unique_ptr<DigestLane> file_lane, chunk_lane;  // made for the first larger file
  const std::atomic<bool>* stop = nullptr;
};

std::expected<FileChunks, ChunkingError> FileChunker::Impl::chunk(const std::filesystem::path& path,
                                                                 const ChunkProgress& progress) {
  auto file = platform::open_for_shared_reading(path);
  if (!file) return std::unexpected(open_error(path, file.error()));
  if (ring.size() == 0) ring = platform::LargeBuffer(kSlots * (kFront + block_size));

  CutScanner scanner(chunker, masks);
  FileChunks result;
  std::uint64_t chunk_start = 0;  // file offsets
  std::uint64_t digested = 0;     // bytes of the file handed to a chunk digest
  std::uint64_t block_start = 0;
  bool streamed = false;          // the lanes hash this file
  std::optional<std::uint64_t> first_cut;  // of a streamed file, until the file lane has it
  std::uint64_t to_file_lane = 0;          // bytes of the file handed to the file lane
  const auto digest_to = [&](std::uint64_t end, bool ends_chunk, const std::uint8_t* view,
                             std::uint64_t view_start) {
    const std::span<const std::uint8_t> bytes(view + (digested - view_start),
                                              static_cast<std::size_t>(end - digested));
    digested = end;
    if (streamed) {
      const bool in_first = result.chunks.empty() || (ends_chunk && result.chunks.size() == 1);
      if (in_first) {
        if (ends_chunk) first_cut = end;
        return;
      }
      if (!bytes.empty() || ends_chunk) chunk_lane->post(bytes, ends_chunk, false);
      return;
    }
    chunk_digest.update(bytes);
    if (ends_chunk) result.chunks.back().hash = to_hex(chunk_digest.finish());
  };
  const auto finish_chunk = [&](std::uint64_t end, const std::uint8_t* view, std::uint64_t view_start) {
    result.chunks.push_back({{}, end - chunk_start, chunk_start});
    digest_to(end, true, view, view_start);
    chunk_start = end;
    if (progress) progress(end);
  };
  for (std::uint64_t seq = 0;; ++seq) {
    if (streamed && seq >= kSlots) {
      file_lane->wait_blocks(seq - kSlots + 1);
      chunk_lane->wait_blocks(seq - kSlots + 1);
    }
    std::uint8_t* data = slot(seq);
    if (seq > 0) data[-1] = slot(seq - 1)[block_size - 1];
    const auto fail = [&](const IoError& error) {
      if (streamed) {
        file_lane->reset();
        chunk_lane->reset();
      }
      chunk_digest.finish();
      return std::unexpected(stream_error(error));
    };
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return fail(IoError::other("stopped"));
    std::size_t filled = 0;
    bool at_end = false;
    while (filled < block_size) {
      auto n = platform::read_some(*file, std::span(data + filled, block_size - filled));
      if (!n) return fail(n.error());
      if (*n == 0) {
        at_end = true;
        break;
      }
      filled += *n;
    }
    if (seq == 0 && !at_end) {
      if (!file_lane) {
        file_lane = std::make_unique<DigestLane>();
        chunk_lane = std::make_unique<DigestLane>();
      }
      streamed = true;
    }

    // This block's bytes, and the byte before them, from file offset view_start.
    const std::uint8_t* view = seq > 0 ? data - 1 : data;
    const std::uint64_t view_start = seq > 0 ? block_start - 1 : block_start;
    const std::uint64_t block_end = block_start + filled;
    for (;;) {
      const std::uint64_t at = chunk_start + scanner.position();
      const std::size_t length = scanner.scan(view + (at - view_start), static_cast<std::size_t>(block_end - at));
      if (length == 0) break;
      finish_chunk(chunk_start + length, view, view_start);
      scanner.restart();
    }
    if (at_end && block_end > chunk_start) {
      finish_chunk(block_end, view, view_start);
    } else {
      digest_to(chunk_start + scanner.position(), false, view, view_start);
    }
    if (streamed) {
      // The file lane gets the block once its cuts are known, split at the first cut if it lies
      // here. The next block's scan may still cut just before this block's last byte, so that
      // byte waits and goes with the next block, whose slot carries a copy of it in front.
      const std::uint64_t limit = at_end ? block_end : block_end - 1;
      const auto bytes = [&](std::uint64_t from, std::uint64_t to) {
        return std::span<const std::uint8_t>(view + (from - view_start), static_cast<std::size_t>(to - from));
      };
      if (first_cut && *first_cut <= limit) {
        file_lane->post(bytes(to_file_lane, *first_cut), false, false, true);
        file_lane->post(bytes(*first_cut, limit), false, true);
        first_cut.reset();
      } else {
        file_lane->post(bytes(to_file_lane, limit), false, true);
      }
      to_file_lane = limit;
      chunk_lane->post({}, false, true);
    }
    if (at_end) {
      if (streamed) {
        auto hashes = chunk_lane->drain();
        for (std::size_t i = 0; i < hashes.size(); ++i) result.chunks[i + 1].hash = std::move(hashes[i]);
        auto first = file_lane->drain(&result.file_hash);
        result.chunks.front().hash = std::move(first.front());
      } else if (result.chunks.size() == 1) {
        result.file_hash = result.chunks.front().hash;  // the one chunk is the whole file
      } else {
        result.file_hash = crypto::sha256_hex(std::span<const std::uint8_t>(data, filled));
      }
      return result;
    }
    block_start = block_end;
  }
}

FileChunker::FileChunker(const Chunker& chunker, std::size_t block_size)
    : impl_(std::make_unique<Impl>(chunker, block_size)) {}

FileChunker::~FileChunker() = default;

void FileChunker::stop_on(const std::atomic<bool>* flag) { impl_->stop = flag; }

std::expected<FileChunks, ChunkingError> FileChunker::chunk(const std::filesystem::path& path,
                                                            const ChunkProgress& progress) {
  return impl_->chunk(path, progress);
}

std::expected<FileChunks, ChunkingError> chunk_file(const Chunker& chunker,
                                                    const std::filesystem::path& path,
                                                    const ChunkProgress& progress) {
  return FileChunker(chunker).chunk(path, progress);
}

std::expected<void, ChunkingError> read_chunk_to(const std::filesystem::path& path, std::uint64_t offset,
                                                 std::span<std::uint8_t> out) {
  auto file = platform::open_for_shared_reading(path);
  if (!file) return std::unexpected(open_error(path, file.error()));
  // A freshly opened file already stands at 0: a small file's one chunk needs no seek.
  if (auto sought = offset == 0 ? std::expected<void, IoError>() : platform::seek_to(*file, offset); !sought) {
    return std::unexpected(ChunkingError{ChunkingError::Io{sought.error()}});
  }
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = platform::read_some(*file, out.subspan(done));
    if (!n) return std::unexpected(ChunkingError{ChunkingError::Io{n.error()}});
    if (*n == 0) {
      return std::unexpected(ChunkingError{ChunkingError::Io{IoError::other("unexpected end of file")}});
    }
    done += *n;
  }
  return {};
}

std::expected<void, ChunkingError> read_chunk_into(const std::filesystem::path& path,
                                                   std::uint64_t offset, std::uint64_t length,
                                                   std::vector<std::uint8_t>& out) {
  out.resize(length);
  return read_chunk_to(path, offset, out);
}

std::expected<std::vector<std::uint8_t>, ChunkingError> read_chunk(
    const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length) {
  std::vector<std::uint8_t> out;
  if (auto ok = read_chunk_into(path, offset, length, out); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace ormavel::core::chunking
