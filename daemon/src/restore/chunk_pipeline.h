// The chunks of one restored file through their stages: fetch the body, open
// and verify it, then feed the verified bytes into the file's digest and
// write them. A file of several chunks runs the stages on four threads at
// once (chunk n+1 fetched while chunk n is verified and chunk n-1 hashed and
// written); a file of one chunk runs them in turn on the caller's thread.
// Chunks enter each stage in file order, nothing is written before it
// verified, and at most two fetched bodies and two verified chunks wait at
// any time. The second body and plain buffer of a pipeline may come from a
// restore-wide pool with fewer pairs than pipelines: a file that finds none
// free runs its stages with one of each, so the slots' memory stays bounded
// by the pool, not by the slots times two.
//
// One pipeline per worker slot, reused file after file: its three stage
// threads start with its first file of several chunks and live until it is
// destroyed; its buffers keep their capacity. Not copyable; `run` is called
// by one thread at a time.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ormavel/core/crypto/digest.h"
#include "ormavel/core/restore/chunk_download.h"
#include "ormavel/platform/safe_folder.h"
#include "restore/descriptor.h"

namespace ormavel::daemon::restore {

// A second body and verified-chunk buffer, lent to one file of several chunks at a time.
struct SecondChunkBuffers {
  std::string body;
  std::vector<std::uint8_t> plain;
};

// A fixed number of SecondChunkBuffers shared by the pipelines of a restore;
// each keeps its capacity from one borrower to the next. Any thread.
class SecondBufferPool {
 public:
  explicit SecondBufferPool(std::size_t pairs);
  SecondBufferPool(const SecondBufferPool&) = delete;
  SecondBufferPool& operator=(const SecondBufferPool&) = delete;

  std::size_t size() const { return pairs_.size(); }
  // A free pair, or null when every pair is lent.
  SecondChunkBuffers* take();
  void give(SecondChunkBuffers* pair);

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<SecondChunkBuffers>> pairs_;
  std::vector<SecondChunkBuffers*> free_;
};

// The pairs a restore of `width` files at once shares: half the slots, at least one.
std::size_t second_pairs_for(std::size_t width);

class ChunkPipeline {
 public:
  // Borrows `buffers` as the first of its bodies and verified chunks (bodies
  // are opened where they lie: `buffers.opened` stays unused); they must
  // outlive the pipeline. With `seconds`, a file of several chunks borrows
  // its second pair from that pool (and goes with one pair when none is
  // free); without, the pipeline keeps a pair of its own.
  explicit ChunkPipeline(core::restore::ChunkBuffers& buffers, SecondBufferPool* seconds = nullptr);
  ChunkPipeline(const ChunkPipeline&) = delete;
  ChunkPipeline& operator=(const ChunkPipeline&) = delete;
  ~ChunkPipeline();

  // Room for chunks of up to `largest` plain bytes in every buffer a file of
  // `chunk_count` chunks uses (a borrowed second pair grows when it is lent).
  void reserve_for(std::uint64_t largest, std::size_t chunk_count);

  // How many bodies (and verified chunks) the last file of several chunks
  // had in flight: 2, or 1 when the pool had no pair free. For tests.
  std::size_t last_depth() const { return last_depth_; }

  // Writes the verified chunks of `descriptor` into `file` at their offsets
  // and feeds the same bytes, in file order, into `whole_file`; renews the
  // download access when it nears expiry or after a fetch that outlasted the
  // renewal period (the renewed descriptor replaces `descriptor`). Adds each
  // written chunk to the context's byte counter and publishes progress.
  // Success, or the failure of the first chunk in file order that failed
  // ("Restore cancelled", the renewal and chunk texts, OS error texts).
  // Returns only when no stage works on the file any more.
  std::expected<void, std::string> run(platform::TemporaryFile& file, RestoreDescriptor& descriptor,
                                       const std::string& file_id, const std::string& server_path,
                                       const RestoreFileContext& context, core::crypto::Sha256& whole_file);

 private:
  static constexpr std::size_t kBodies = 2;
  static constexpr std::size_t kPlains = 2;
  struct FileRun;
  enum class Stage { Fetch, Hash, Write };
  struct Written {  // where a verified chunk goes
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };

  std::expected<void, std::string> run_in_turn(FileRun& run);
  std::expected<void, std::string> run_at_once(FileRun& run);
  void stage_thread(Stage stage, std::uint64_t seen);
  void fetch_chunks(FileRun& run);
  void verify_chunks(FileRun& run);
  void hash_chunks(FileRun& run);
  void write_chunks(FileRun& run);
  // Records the failure of chunk `index` (kept when it is the first in file
  // order) and stops every stage at it. REQUIRES mutex_ held.
  void fail(std::size_t index, std::string text);
  // Counts chunk `index` as through a stage (`done`, guarded by mutex_,
  // becomes index + 1) or records its failure; whether the stage goes on.
  bool finish(std::size_t index, std::expected<void, std::string> outcome, std::size_t& done);

  core::restore::ChunkBuffers& buffers_;
  SecondBufferPool* seconds_ = nullptr;
  SecondChunkBuffers own_second_;
  core::restore::ChunkBufferSizes reserved_{};
  // Bodies and verified chunks in flight for the present file (1 or 2).
  std::size_t depth_ = kBodies;
  std::size_t last_depth_ = 0;
  std::array<std::string*, kBodies> bodies_;
  std::array<std::vector<std::uint8_t>*, kPlains> plains_;
  // The chunk each body was fetched for, and where each verified chunk goes.
  std::array<core::restore::ChunkSource, kBodies> fetched_chunks_;
  std::array<Written, kPlains> verified_chunks_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool closing_ = false;
  std::uint64_t generation_ = 0;
  std::size_t busy_threads_ = 0;
  FileRun* run_ = nullptr;
  // Chunks that finished each stage, and the first chunk that failed (the
  // chunk count when none did); guarded by mutex_.
  std::size_t fetched_ = 0;
  std::size_t verified_ = 0;
  std::size_t hashed_ = 0;
  std::size_t written_ = 0;
  std::size_t failed_at_ = 0;
  std::optional<std::string> failure_;
  // Ends a fetch in flight once another stage failed or the batch stopped.
  std::atomic<bool> abort_fetch_{false};
  std::vector<std::jthread> stage_threads_;
};

}  // namespace ormavel::daemon::restore
