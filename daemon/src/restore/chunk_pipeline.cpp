/*
 * Moves each chunk of a restored file from download, through in-place opening and verification,
 * into the file digest and onto disk. A file of one chunk runs these steps in turn on the caller's
 * thread; a longer file splits them across three reused stage threads plus the caller, which does
 * the verifying. The stages share one mutex and condition variable. They coordinate only through
 * per-stage counters of finished chunks, a generation number that starts each file, and the index
 * of the first failed chunk. Slots are picked by chunk index modulo the depth, so a slot is reused
 * only once the counters show its previous chunk has left every stage that reads it.
 */
#include "restore/chunk_pipeline.h"

#include <algorithm>
#include <chrono>

#include "ormavel/platform/large_buffer.h"
#include "restore/file_restore.h"
#include "restore/renewal.h"

namespace ormavel::daemon::restore {
namespace {

using Unexpected = std::unexpected<std::string>;

// How soon a stage waiting on a fetch notices that the batch stopped.
constexpr std::chrono::milliseconds kStopPoll{20};

// A descriptor without an expiry never counts as expiring; one with an expiry does once now plus
// kRenewalMargin reaches it.
bool expires_soon(const RestoreDescriptor& descriptor, const core::Clock& clock) {
  return descriptor.expires_at && *descriptor.expires_at <= clock.wall_now() + kRenewalMargin;
}

// Grows `buffer` to at least `capacity`; fresh memory comes in large pages where the system allows.
template <typename Buffer>
void reserve_fresh(Buffer& buffer, std::size_t capacity) {
  // Never shrinks: a buffer already large enough is left alone, so capacity kept from earlier
  // files costs nothing, and large pages are asked for only after a real reservation.
  if (buffer.capacity() >= capacity) return;
  buffer.reserve(capacity);
  platform::prefer_large_pages(buffer.data(), buffer.capacity());
}

std::span<std::uint8_t> writable_bytes_of(std::string& text) {
  return {reinterpret_cast<std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// The per-file view shared by every stage: references to the caller's file, descriptor and
// context, which must stay alive until run returns; count is fixed at the chunk count when the run
// starts.
struct ChunkPipeline::FileRun {
  platform::TemporaryFile& file;
  RestoreDescriptor& descriptor;
  const std::string& file_id;
  const std::string& server_path;
  const RestoreFileContext& context;
  core::crypto::Sha256& whole_file;
  std::size_t count = 0;

  // The body of chunk `index` fetched into `body`, the chunk as fetched into `chunk`.
  std::expected<void, std::string> fetch(std::size_t index, std::string& body, core::restore::ChunkSource& chunk,
                                         const std::atomic<bool>* stop) {
    if (context.cancelled()) return Unexpected(std::string("Restore cancelled"));
    // Renewal is checked before the chunk is copied out, so the copy carries the renewed URL.
    if (expires_soon(descriptor, *context.clock)) {
      if (auto renewed = renew(); !renewed) return renewed;
    }
    // The chunk goes into the stage's own slot, so the verifier keeps reading it even when a later
    // renewal replaces the descriptor's chunks.
    chunk = descriptor.chunks[index];
    const auto fetch_started = context.clock->steady_now();
    if (auto fetched = core::restore::fetch_chunk_body(context.storage, chunk, body, &context.cancel_flag(), stop);
        !fetched) {
      return fetched;
    }
    // A fetch that outlasted the renewal period leaves the following chunks fresh URLs.
    if (context.clock->steady_now() - fetch_started >= kRenewalPeriod) return renew();
    return {};
  }

  // Replaces the descriptor by one with fresh download access.
  std::expected<void, std::string> renew() {
    auto renewed = renew_download_access(context.state, context.api, file_id, descriptor);
    if (!renewed) return Unexpected(renewed.error());
    descriptor = std::move(*renewed);
    return {};
  }

  // Opens the body where it lies: no buffer of opened bytes beside the body.
  std::expected<void, std::string> verify(std::string& body, const core::restore::ChunkSource& chunk,
                                          std::vector<std::uint8_t>& plain) {
    return core::restore::open_and_verify_chunk_in_place(writable_bytes_of(body), chunk, context.account_key,
                                                         context.legacy_key, server_path, plain);
  }

  std::expected<void, std::string> write(std::size_t index, const Written& where,
                                         std::span<const std::uint8_t> plain) {
    if (context.cancelled()) return Unexpected(std::string("Restore cancelled"));
    if (auto written = file.write_at(where.offset, plain); !written) return Unexpected(written.error().message());
    // The device works on this chunk while the next ones come; the flush at the end waits for less.
    if (index + 1 < count) file.start_writeback(where.offset, where.length);
    // The byte counter grows only after a successful write, so progress never counts a chunk that
    // failed to land.
    context.bytes_done->fetch_add(where.length);
    context.publish_progress(server_path);
    return {};
  }
};

// Example: 5 slots share 2 pairs; 1 slot (or 0) gets 1.
std::size_t second_pairs_for(std::size_t width) { return std::max<std::size_t>(width / 2, 1); }

// Every pair starts free. free_ is reserved to the full count, so give never reallocates as long
// as each pair comes back once.
SecondBufferPool::SecondBufferPool(std::size_t pairs) {
  pairs_.reserve(pairs);
  free_.reserve(pairs);
  for (std::size_t i = 0; i < pairs; ++i) {
    pairs_.push_back(std::make_unique<SecondChunkBuffers>());
    free_.push_back(pairs_.back().get());
  }
}

// Last given is first taken, so the pair most recently grown is lent again first.
SecondChunkBuffers* SecondBufferPool::take() {
  std::lock_guard lock(mutex_);
  if (free_.empty()) return nullptr;
  SecondChunkBuffers* pair = free_.back();
  free_.pop_back();
  return pair;
}

void SecondBufferPool::give(SecondChunkBuffers* pair) {
  std::lock_guard lock(mutex_);
  free_.push_back(pair);
}

// Slot 0 is always the borrowed buffers. Slot 1 starts as the pipeline's own pair and is repointed
// at a pool pair for each file that gets one.
ChunkPipeline::ChunkPipeline(core::restore::ChunkBuffers& buffers, SecondBufferPool* seconds)
    : buffers_(buffers),
      seconds_(seconds),
      bodies_{&buffers.body, &own_second_.body},
      plains_{&buffers.plain, &own_second_.plain} {}

// Between files every stage thread sits in its generation wait, because run waits for them.
// Setting closing_ makes each one return, and clearing the jthreads joins them.
ChunkPipeline::~ChunkPipeline() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  stage_threads_.clear();  // joins
}

// reserved_ is kept so a pool pair lent later grows to the same sizes. The own pair is reserved
// only when a file of several chunks may use it and there is no pool.
void ChunkPipeline::reserve_for(std::uint64_t largest, std::size_t chunk_count) {
  const core::restore::ChunkBufferSizes sizes = core::restore::chunk_buffer_sizes(largest);
  reserve_fresh(buffers_.body, sizes.body);
  reserve_fresh(buffers_.plain, sizes.plain);
  reserved_ = sizes;
  if (chunk_count < 2 || seconds_ != nullptr) return;
  reserve_fresh(own_second_.body, sizes.body);
  reserve_fresh(own_second_.plain, sizes.plain);
}

std::expected<void, std::string> ChunkPipeline::run(platform::TemporaryFile& file, RestoreDescriptor& descriptor,
                                                    const std::string& file_id, const std::string& server_path,
                                                    const RestoreFileContext& context,
                                                    core::crypto::Sha256& whole_file) {
  FileRun run{file, descriptor, file_id, server_path, context, whole_file, descriptor.chunks.size()};
  // A file of zero chunks also runs in turn; it succeeds at once and writes nothing.
  return run.count < 2 ? run_in_turn(run) : run_at_once(run);
}

std::expected<void, std::string> ChunkPipeline::run_in_turn(FileRun& run) {
  for (std::size_t index = 0; index < run.count; ++index) {
    // Only slot 0 is used, and the fetch stops on the batch's stop flag directly, since no other
    // stage exists to raise abort_fetch_.
    if (auto fetched = run.fetch(index, buffers_.body, fetched_chunks_[0], run.context.batch_stop_flag()); !fetched) {
      return fetched;
    }
    const core::restore::ChunkSource& chunk = fetched_chunks_[0];
    if (auto verified = run.verify(buffers_.body, chunk, buffers_.plain); !verified) {
      return verified;
    }
    run.whole_file.update(buffers_.plain);
    if (auto written = run.write(index, {chunk.offset, chunk.length}, buffers_.plain); !written) return written;
  }
  return {};
}

std::expected<void, std::string> ChunkPipeline::run_at_once(FileRun& run) {
  // The second pair goes back to the pool once no stage works on this file.
  struct Lent {
    SecondBufferPool* pool;
    SecondChunkBuffers* pair;
    ~Lent() {
      if (pair != nullptr) pool->give(pair);
    }
  } lent{seconds_, seconds_ != nullptr ? seconds_->take() : nullptr};
  // Example: without a pool the depth is 2, using the own pair. With a pool it is 2 when take gave
  // a pair, else 1, and then every index maps to slot 0.
  std::size_t depth = kBodies;
  if (seconds_ != nullptr) {
    depth = lent.pair != nullptr ? kBodies : 1;
    if (lent.pair != nullptr) {
      reserve_fresh(lent.pair->body, reserved_.body);
      reserve_fresh(lent.pair->plain, reserved_.plain);
      bodies_[1] = &lent.pair->body;
      plains_[1] = &lent.pair->plain;
    }
  }
  last_depth_ = depth;
  {
    std::lock_guard lock(mutex_);
    depth_ = depth;
    // Threads start once per pipeline. Each captures the generation before the increment below, so
    // even a freshly started thread sees this file as new.
    if (stage_threads_.empty()) {
      for (const Stage stage : {Stage::Fetch, Stage::Hash, Stage::Write}) {
        stage_threads_.emplace_back([this, stage, seen = generation_] { stage_thread(stage, seen); });
      }
    }
    run_ = &run;
    fetched_ = verified_ = hashed_ = written_ = 0;
    // failed_at_ equal to the chunk count means no failure. Every stage treats index >= failed_at_
    // as its signal to stop, so this reset reopens all chunks.
    failed_at_ = run.count;
    failure_.reset();
    abort_fetch_.store(false);
    // Counts the three stage threads only; the verify stage runs on this thread and has finished
    // before the wait below.
    busy_threads_ = stage_threads_.size();
    ++generation_;
  }
  changed_.notify_all();
  verify_chunks(run);
  std::unique_lock lock(mutex_);
  // Holds until each stage thread has left this file, so run_, the FileRun and the lent pair are
  // not released while a stage still uses them.
  changed_.wait(lock, [&] { return busy_threads_ == 0; });
  run_ = nullptr;
  if (failure_) return Unexpected(std::move(*failure_));
  return {};
}

void ChunkPipeline::stage_thread(Stage stage, std::uint64_t seen) {
  for (;;) {
    FileRun* run = nullptr;
    {
      std::unique_lock lock(mutex_);
      // A notify for a counter change leaves the thread waiting; only a new generation or closing
      // sets it going.
      changed_.wait(lock, [&] { return closing_ || generation_ != seen; });
      if (closing_) return;
      seen = generation_;
      run = run_;
    }
    switch (stage) {
      case Stage::Fetch: fetch_chunks(*run); break;
      case Stage::Hash: hash_chunks(*run); break;
      case Stage::Write: write_chunks(*run); break;
    }
    {
      std::lock_guard lock(mutex_);
      --busy_threads_;
    }
    changed_.notify_all();
  }
}

// Example: the verifier fails at chunk 5, then the writer, still behind, fails at chunk 3;
// failed_at_ becomes 3 and the writer's text is returned. abort_fetch_ is raised on every failure,
// so a download in flight ends.
void ChunkPipeline::fail(std::size_t index, std::string text) {
  if (index < failed_at_) {
    failed_at_ = index;
    failure_ = std::move(text);
  }
  abort_fetch_.store(true);
}

bool ChunkPipeline::finish(std::size_t index, std::expected<void, std::string> outcome, std::size_t& done) {
  {
    std::lock_guard lock(mutex_);
    if (outcome) {
      done = index + 1;
    } else {
      fail(index, std::move(outcome.error()));
    }
  }
  changed_.notify_all();
  return outcome.has_value();
}

void ChunkPipeline::fetch_chunks(FileRun& run) {
  for (std::size_t index = 0; index < run.count; ++index) {
    {
      std::unique_lock lock(mutex_);
      // A body is free once its chunk verified.
      changed_.wait(lock, [&] { return index >= failed_at_ || index < verified_ + depth_; });
      if (index >= failed_at_) return;
    }
    auto fetched = run.fetch(index, *bodies_[index % depth_], fetched_chunks_[index % depth_], &abort_fetch_);
    if (!finish(index, std::move(fetched), fetched_)) return;
  }
}

void ChunkPipeline::verify_chunks(FileRun& run) {
  for (std::size_t index = 0; index < run.count; ++index) {
    {
      std::unique_lock lock(mutex_);
      // Chunk `index` fetched, and its plain buffer hashed and written.
      const auto ready = [&] {
        // Example with depth 2: chunk 2 fills plain slot 0, so besides its own fetch it waits
        // until chunk 0 is both hashed and written.
        return index >= failed_at_ || (index < fetched_ && index < std::min(hashed_, written_) + depth_);
      };
      // The fetch watches the user's cancel itself; a stopped batch reaches it through abort_fetch_.
      while (!changed_.wait_for(lock, kStopPoll, ready)) {
        // The timed wait lets this thread see a cancel that no stage signals. Raising abort_fetch_
        // ends the fetch with a failure, and that failure then satisfies the wait.
        if (run.context.cancelled()) abort_fetch_.store(true);
      }
      if (index >= failed_at_) return;
    }
    const core::restore::ChunkSource& chunk = fetched_chunks_[index % depth_];
    std::vector<std::uint8_t>& plain = *plains_[index % depth_];
    // The slot's previous chunk has been hashed and written: its place is free.
    verified_chunks_[index % depth_] = {chunk.offset, chunk.length};
    auto verified = run.verify(*bodies_[index % depth_], chunk, plain);
    if (!finish(index, std::move(verified), verified_)) return;
  }
}

void ChunkPipeline::hash_chunks(FileRun& run) {
  for (std::size_t index = 0; index < run.count; ++index) {
    {
      std::unique_lock lock(mutex_);
      // Hashing itself never fails, so this stage stops only when another stage's failure reaches
      // its index.
      changed_.wait(lock, [&] { return index >= failed_at_ || index < verified_; });
      if (index >= failed_at_) return;
    }
    // Beside the writer, which reads the same verified bytes.
    run.whole_file.update(*plains_[index % depth_]);
    finish(index, {}, hashed_);
  }
}

void ChunkPipeline::write_chunks(FileRun& run) {
  for (std::size_t index = 0; index < run.count; ++index) {
    Written where;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return index >= failed_at_ || index < verified_; });
      if (index >= failed_at_) return;
      where = verified_chunks_[index % depth_];
    }
    auto written = run.write(index, where, *plains_[index % depth_]);
    if (!finish(index, std::move(written), written_)) return;
  }
}

}  // namespace ormavel::daemon::restore
