#include "ormavel/core/backup/upload.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "ormavel/core/api/endpoints.h"
#include "ormavel/core/backup/inventory.h"
#include "ormavel/core/chunking/codec.h"
#include "ormavel/core/crypto/seal.h"
#include "ormavel/core/journal/journal.h"
#include "ormavel/core/log_seam.h"
#include "ormavel/core/random.h"
#include "ormavel/platform/large_buffer.h"

namespace ormavel::core::backup {
namespace {

constexpr std::string_view kLogTarget = "ormavel_core::backup::engine";

void send(const std::shared_ptr<ProgressChannel>& progress, BackupProgress message) {
  if (progress) progress->send(std::move(message));
}

EngineError api_failure(api::ApiError error) { return EngineError::from_api(std::move(error)); }

struct Plan {
  std::vector<api::ExistingChunk> existing;
  std::vector<api::ChunkUploadTarget> upload;
};

std::expected<Plan, EngineError> request_plan(const BackupEngine& engine, const Inventory& inv,
                                              const std::string& snapshot_id) {
  Plan plan;
  plan.existing.reserve(inv.planned.size());
  for (std::size_t at = 0; at < inv.planned.size(); at += kPlanBatchSize) {
    if (auto ok = engine.check_cancelled(); !ok) return std::unexpected(ok.error());
    api::ChunkPlanRequest request;
    const std::size_t end = std::min(inv.planned.size(), at + kPlanBatchSize);
    request.chunks.assign(inv.planned.begin() + static_cast<std::ptrdiff_t>(at),
                          inv.planned.begin() + static_cast<std::ptrdiff_t>(end));
    auto answer = api::plan_chunks(engine.api(), snapshot_id, request);
    if (!answer) return std::unexpected(api_failure(std::move(answer.error())));
    std::move(answer->existing.begin(), answer->existing.end(), std::back_inserter(plan.existing));
    std::move(answer->upload.begin(), answer->upload.end(), std::back_inserter(plan.upload));
  }
  return plan;
}

// Every planned chunk named exactly once with the hash and size computed
// here, and no chunk id standing for two contents.
std::expected<void, EngineError> validate_plan(const Inventory& inv, const Plan& plan) {
  // Each planned chunk with whether the plan has named it yet.
  std::unordered_map<std::string_view, std::pair<const api::PlannedChunk*, bool>> planned;
  planned.reserve(inv.planned.size());
  for (const auto& chunk : inv.planned) planned[chunk.local_id] = {&chunk, false};
  std::size_t seen = 0;
  std::unordered_map<std::string_view, std::pair<std::string_view, std::uint64_t>> contents;
  contents.reserve(inv.planned.size());
  auto visit = [&](const std::string& local_id, const std::string& chunk_id, const std::string& hash,
                   std::uint64_t size) -> std::expected<void, EngineError> {
    const auto found = planned.find(local_id);
    if (found == planned.end()) return std::unexpected(EngineError::protocol("Unknown planned chunk"));
    const auto [content, fresh] = contents.try_emplace(chunk_id, hash, size);
    auto& [chunk, named] = found->second;
    if (chunk->hash != hash || chunk->size != size || std::exchange(named, true) ||
        (!fresh && (content->second.first != hash || content->second.second != size))) {
      return std::unexpected(EngineError::protocol("Conflicting or incorrect chunk plan"));
    }
    ++seen;
    return {};
  };
  for (const auto& e : plan.existing) {
    if (auto ok = visit(e.local_id, e.chunk_id, e.hash, e.size); !ok) return ok;
  }
  for (const auto& u : plan.upload) {
    if (auto ok = visit(u.local_id, u.chunk_id, u.hash, u.size); !ok) return ok;
  }
  if (seen != planned.size()) return std::unexpected(EngineError::protocol("Incomplete chunk plan"));
  return {};
}

// True when the plan's previous completed restore point of this set has the
// same manifest and the service already holds every chunk.
std::expected<bool, EngineError> is_unchanged(const BackupEngine& engine, const UploadInput& input,
                                              const Inventory& inv, const Plan& plan,
                                              const std::string& hash, const std::string& set_id) {
  if (!input.last_manifest_hash) return false;
  const auto colon = input.last_manifest_hash->find(':');
  if (colon == std::string::npos) return false;
  const bool new_chunks = !plan.upload.empty() || plan.existing.size() != inv.planned.size();
  if (input.last_manifest_hash->substr(colon + 1) != hash || new_chunks) return false;
  auto previous = api::get_snapshot(engine.api(), input.last_manifest_hash->substr(0, colon));
  if (!previous) {
    if (previous.error().kind() == api::ApiError::Kind::NotFound) return false;
    return std::unexpected(api_failure(std::move(previous.error())));
  }
  return previous->status == "completed" && previous->backup_set_id == set_id;
}

// Chunks up to this size are sealed into bodies of a pool of their own, so
// that a run of small files queues deep without holding large buffers.
constexpr std::uint64_t kSmallChunk = 64 * 1024;
constexpr std::size_t kSmallBodiesPerSender = 32;

// A sealed body waiting for a sender, in the room it was sealed into.
struct Sealed {
  std::span<std::uint8_t> room;
  std::size_t size = 0;
  const ChunkUploadJob* job = nullptr;
  bool small = false;
};

// The sealed bodies between the workers that prepare them and the sending
// threads: a worker takes a free room, seals into it and queues it; a sender
// sends the oldest queued body and frees its room. The rooms come from two
// fixed pools, so the memory of a run stays bounded while a sender seldom
// waits for a worker that still has a body to give it.
class SealedQueue {
 public:
  SealedQueue(std::size_t large, std::size_t large_size, std::size_t small, std::size_t small_size,
              std::atomic<bool>& abandon)
      : abandon_(abandon), small_memory_(small * small_size) {
    large_memory_.reserve(large);
    for (std::size_t i = 0; i < large; ++i) large_.free.push_back(large_memory_.emplace_back(large_size).bytes());
    for (std::size_t i = 0; i < small; ++i) {
      small_.free.push_back(small_memory_.bytes().subspan(i * small_size, small_size));
    }
  }
  SealedQueue(const SealedQueue&) = delete;
  SealedQueue& operator=(const SealedQueue&) = delete;

  // A free room from the small or the large pool; none once the run is abandoned.
  std::optional<std::span<std::uint8_t>> take_free(bool small) {
    Pool& pool = small ? small_ : large_;
    std::unique_lock lock(mutex_);
    pool.freed.wait(lock, [&] { return abandon_.load() || !pool.free.empty(); });
    if (abandon_.load()) return std::nullopt;
    const auto room = pool.free.back();
    pool.free.pop_back();
    return room;
  }
  // Returns a room taken by take_free, sent or not.
  void give_back(std::span<std::uint8_t> room, bool small) {
    Pool& pool = small ? small_ : large_;
    {
      std::lock_guard lock(mutex_);
      pool.free.push_back(room);
    }
    pool.freed.notify_one();
  }
  void push(Sealed sealed) {
    {
      std::lock_guard lock(mutex_);
      ready_.push_back(sealed);
    }
    queued_.notify_one();
  }
  // The oldest sealed body if one waits; none once the run is abandoned.
  std::optional<Sealed> try_pop() {
    std::lock_guard lock(mutex_);
    if (abandon_.load() || ready_.empty()) return std::nullopt;
    const Sealed sealed = ready_.front();
    ready_.pop_front();
    return sealed;
  }
  // The oldest sealed body; none once the run is abandoned, or once every
  // worker is done and nothing is left to send.
  std::optional<Sealed> pop() {
    std::unique_lock lock(mutex_);
    queued_.wait(lock, [&] { return abandon_.load() || !ready_.empty() || workers_done_; });
    if (abandon_.load() || ready_.empty()) return std::nullopt;
    const Sealed sealed = ready_.front();
    ready_.pop_front();
    return sealed;
  }
  void workers_done() {
    {
      std::lock_guard lock(mutex_);
      workers_done_ = true;
    }
    queued_.notify_all();
  }
  // Raises the abandon flag and wakes every thread that waits here.
  void abandon() {
    {
      std::lock_guard lock(mutex_);
      abandon_.store(true);
    }
    small_.freed.notify_all();
    large_.freed.notify_all();
    queued_.notify_all();
  }

 private:
  struct Pool {
    std::vector<std::span<std::uint8_t>> free;
    std::condition_variable freed;  // a room went back
  };

  std::atomic<bool>& abandon_;
  std::vector<platform::LargeBuffer> large_memory_;
  platform::LargeBuffer small_memory_;
  std::mutex mutex_;
  Pool large_, small_;
  std::condition_variable queued_;  // a body was queued, the workers are done, or the run is abandoned
  std::deque<Sealed> ready_;
  bool workers_done_ = false;
};

// The jobs spread evenly over the run: each file's chunks, and the one-chunk
// files together, at even steps of their bytes. The mix of data that encodes
// slowly and of small requests then stays the same from start to end, so the
// encoding and the sending keep each other busy throughout.
std::vector<ChunkUploadJob> spread_over_the_run(std::vector<ChunkUploadJob> jobs) {
  // Keyed by the system's own path text (UTF-16 on Windows).
  using NativeView = std::basic_string_view<std::filesystem::path::value_type>;
  std::unordered_map<NativeView, std::uint64_t> chunks_of_file;
  for (const auto& job : jobs) ++chunks_of_file[job.path.native()];
  // A file of several chunks is a stream of its own; every one-chunk file belongs to the stream "".
  const auto stream_of = [&](const ChunkUploadJob& job) {
    return chunks_of_file[job.path.native()] > 1 ? NativeView(job.path.native()) : NativeView();
  };
  std::unordered_map<NativeView, std::pair<std::uint64_t, std::uint64_t>> streams;  // bytes in all, bytes so far
  for (const auto& job : jobs) streams[stream_of(job)].first += job.length;
  std::vector<double> position(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    auto& [total, before] = streams[stream_of(jobs[i])];
    position[i] = total == 0 ? 0.0 : (static_cast<double>(before) + jobs[i].length / 2.0) / static_cast<double>(total);
    before += jobs[i].length;
  }
  std::vector<std::size_t> order(jobs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return position[a] < position[b]; });
  std::vector<ChunkUploadJob> out;
  out.reserve(jobs.size());
  for (const std::size_t i : order) out.push_back(std::move(jobs[i]));
  return out;
}

// Runs the jobs with at most `max_concurrent_uploads` transfers in flight:
// as many workers read, check, encode and seal chunks as there are sending
// threads. A sender that finds no sealed body waiting prepares a small chunk
// itself and sends it, so the workers spend their time on the large ones.
// The first failure abandons the transfers in flight and starts no more.
std::expected<void, EngineError> run_transfers(const BackupEngine& engine,
                                               const std::vector<ChunkUploadJob>& jobs,
                                               UploadShared& shared) {
  if (jobs.empty()) return {};
  std::size_t largest = 0;
  std::vector<const ChunkUploadJob*> large_jobs, small_jobs;
  for (const auto& job : jobs) {
    largest = std::max(largest, static_cast<std::size_t>(job.length));
    (job.length <= kSmallChunk ? small_jobs : large_jobs).push_back(&job);
  }
  const std::size_t small_largest = std::min<std::size_t>(largest, kSmallChunk);
  const std::size_t senders = std::clamp<std::size_t>(engine.settings().max_concurrent_uploads, 1, jobs.size());
  const std::size_t workers = senders;
  // Three buffers of the largest chunk per transfer: a worker's plain chunk, and two bodies, one
  // being sent while the next is sealed.
  SealedQueue queue(2 * senders, sealed_size_bound(largest), kSmallBodiesPerSender * senders,
                    sealed_size_bound(small_largest), shared.abandon);
  std::atomic<std::size_t> next_large{0}, next_small{0};
  const auto take = [&](std::vector<const ChunkUploadJob*>& list, std::atomic<std::size_t>& next)
      -> const ChunkUploadJob* {
    if (shared.abandon.load()) return nullptr;
    const std::size_t at = next.fetch_add(1);
    return at < list.size() ? list[at] : nullptr;
  };
  std::mutex mutex;
  std::condition_variable finished;
  std::optional<EngineError> failure;
  const auto fail = [&](EngineError error) {
    {
      std::lock_guard lock(mutex);
      if (!failure) failure = std::move(error);
    }
    queue.abandon();
  };
  std::size_t running = workers + senders;
  std::atomic<std::size_t> workers_left{workers};
  const auto done = [&] {
    std::lock_guard lock(mutex);
    --running;
    finished.notify_all();
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers + senders);
    for (std::size_t s = 0; s < senders; ++s) {
      threads.emplace_back([&] {
        const platform::LargeBuffer plain(small_largest);
        const platform::LargeBuffer room(sealed_size_bound(small_largest));
        while (!shared.abandon.load()) {
          auto sealed = queue.try_pop();
          if (!sealed) {
            if (const ChunkUploadJob* job = take(small_jobs, next_small)) {
              if (auto sent = upload_chunk(*job, engine, shared, plain.bytes(), room.bytes()); !sent) {
                fail(std::move(sent.error()));
              }
              continue;
            }
            sealed = queue.pop();
            if (!sealed) break;
          }
          auto sent = send_chunk(*sealed->job, engine, shared, sealed->room.first(sealed->size));
          queue.give_back(sealed->room, sealed->small);
          if (!sent) fail(std::move(sent.error()));
        }
        done();
      });
    }
    for (std::size_t w = 0; w < workers; ++w) {
      threads.emplace_back([&] {
        const platform::LargeBuffer plain(largest);
        for (;;) {
          const ChunkUploadJob* next = take(large_jobs, next_large);
          if (next == nullptr) next = take(small_jobs, next_small);
          if (next == nullptr) break;
          const ChunkUploadJob& job = *next;
          if (auto checked = read_checked_chunk(job, engine, plain.bytes()); !checked) {
            fail(std::move(checked.error()));
            break;
          }
          const bool small = job.length <= kSmallChunk;
          const auto room = queue.take_free(small);
          if (!room) break;
          auto sealed = encode_and_seal_chunk(job, engine, plain.bytes().first(job.length), *room);
          if (!sealed) {
            queue.give_back(*room, small);
            fail(std::move(sealed.error()));
            break;
          }
          queue.push({*room, *sealed, &job, small});
        }
        if (workers_left.fetch_sub(1) == 1) queue.workers_done();
        done();
      });
    }
    // A cancel request reaches the transfers in flight through the abandon flag.
    std::unique_lock lock(mutex);
    while (running > 0) {
      finished.wait_for(lock, std::chrono::milliseconds(25));
      if (!engine.check_cancelled()) {
        lock.unlock();
        queue.abandon();
        lock.lock();
      }
    }
  }
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

}  // namespace

std::expected<api::Snapshot, api::ApiError> create_snapshot(const api::ApiClient& client,
                                                            std::string_view set_id,
                                                            std::string_view local_snapshot_id,
                                                            Clock& clock) {
  api::CreateSnapshotRequest request;
  request.local_snapshot_id = std::string(local_snapshot_id);
  request.start_time = api::wire_time(clock.wall_now());
  auto created = api::post_snapshot(client, set_id, request);
  if (!created) return std::unexpected(std::move(created.error()));
  api::Snapshot snapshot;
  snapshot.id = std::move(created->id);
  snapshot.status = std::move(created->status);
  snapshot.immutable_until = std::move(created->immutable_until);
  snapshot.backup_set_id = std::string(set_id);
  snapshot.local_snapshot_id = request.local_snapshot_id;
  snapshot.start_time = request.start_time;
  snapshot.snapshot_type = request.snapshot_type;
  return snapshot;
}

std::expected<void, api::ApiError> update_snapshot(const api::ApiClient& client,
                                                   std::string_view snapshot_id,
                                                   const api::FinishSnapshotRequest& request) {
  return api::patch_snapshot(client, snapshot_id, request);
}

SnapshotHeartbeat::SnapshotHeartbeat(api::ApiClient client, std::string snapshot_id, Clock& clock)
    : thread_([client = client.with_cancel(&stopping_), id = std::move(snapshot_id), &clock](std::stop_token stop) {
        auto next = clock.steady_now();
        for (;;) {
          next += kHeartbeatInterval;
          const auto now = clock.steady_now();
          if (next > now && !clock.sleep_for(next - now, stop)) return;
          if (stop.stop_requested()) return;
          if (auto beat = api::snapshot_heartbeat(client, id); !beat) {
            if (stop.stop_requested()) return;  // cut short by the stop, which is no failure
            log_line(LogLevel::Warn, kLogTarget,
                     fmt::format("Snapshot heartbeat failed: {}", beat.error().message()));
          }
        }
      }) {}

SnapshotHeartbeat::~SnapshotHeartbeat() { stop(); }

void SnapshotHeartbeat::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  stopping_ = true;
  thread_.join();
}

std::expected<UploadOutcome, EngineError> upload_snapshot(const BackupEngine& engine,
                                                          const std::shared_ptr<ProgressChannel>& progress,
                                                          const UploadInput& input,
                                                          const std::string& snapshot_id,
                                                          const std::string& set_id) {
  auto inventory = take_inventory(engine, progress, input, inventory_threads(engine.settings()));
  if (!inventory) return std::unexpected(std::move(inventory.error()));
  const Inventory& inv = *inventory;
  auto planned = request_plan(engine, inv, snapshot_id);
  if (!planned) return std::unexpected(std::move(planned.error()));
  Plan& plan = *planned;
  if (auto valid = validate_plan(inv, plan); !valid) return std::unexpected(std::move(valid.error()));

  const std::string hash = manifest_hash(inv.records);
  api::SnapshotStats stats;
  stats.total_files = inv.files_found - inv.skipped_files;
  stats.total_bytes = inv.total_bytes;
  for (const auto& e : plan.existing) stats.deduplicated_bytes += e.size;
  stats.existing_chunks = plan.existing.size();

  auto unchanged = is_unchanged(engine, input, inv, plan, hash, set_id);
  if (!unchanged) return std::unexpected(std::move(unchanged.error()));
  if (*unchanged) {
    api::FinishSnapshotRequest skipped{"skipped", api::wire_time(engine.clock().wall_now()), stats, {}};
    if (auto ok = update_snapshot(engine.api(), snapshot_id, skipped); !ok) {
      return std::unexpected(api_failure(std::move(ok.error())));
    }
    send(progress, {BackupProgress::Finished{stats.total_files, 0}});
    return UploadOutcome{"", input.last_manifest_hash, stats.total_files, 0, 0, inv.total_bytes,
                         inv.skipped_files, true, inv.scan_skips};
  }

  if (auto ok = update_snapshot(engine.api(), snapshot_id, {"uploading", {}, {}, {}}); !ok) {
    return std::unexpected(api_failure(std::move(ok.error())));
  }
  std::unordered_map<std::string, std::string> chunk_ids;
  for (const auto& e : plan.existing) chunk_ids[e.local_id] = e.chunk_id;
  for (const auto& u : plan.upload) chunk_ids[u.local_id] = u.chunk_id;
  std::vector<ChunkUploadJob> jobs;
  std::unordered_set<std::string_view> scheduled;
  UploadShared shared;
  shared.snapshot_id = snapshot_id;
  shared.progress = progress;
  shared.files_total = inv.files_found;
  jobs.reserve(plan.upload.size());
  // The targets move into their jobs; only the ids stay behind for the manifest.
  for (auto& u : plan.upload) {
    if (!scheduled.insert(u.chunk_id).second) continue;
    const ChunkSource& source = inv.sources.at(u.local_id);
    jobs.push_back({u.local_id, u.chunk_id, std::move(u.hash), u.size, std::move(u.chunk_url), std::move(u.method),
                    std::move(u.headers), source.path, source.offset, source.length});
    shared.bytes_total += u.size;
  }
  shared.chunks_total = jobs.size();
  jobs = spread_over_the_run(std::move(jobs));
  // The transfers start now: the rate a user reads is measured from here, not from the first chunk that arrived.
  send(progress, {BackupProgress::Uploading{0, shared.chunks_total, 0, shared.bytes_total, shared.files_total}});
  if (auto sent = run_transfers(engine, jobs, shared); !sent) return std::unexpected(std::move(sent.error()));
  if (auto ok = engine.check_cancelled(); !ok) return std::unexpected(ok.error());
  const std::uint64_t uploaded_bytes = shared.bytes_done.load();
  send(progress, {BackupProgress::Finishing{stats.total_files, inv.total_bytes}});

  api::ManifestRequest manifest;
  manifest.files.reserve(inv.records.size());
  for (const auto& record : inv.records) {
    api::ManifestFile file{record.path, record.type, record.size, record.mtime, record.mode, record.hash, {}};
    if (!record.chunks.empty()) {
      file.chunks.emplace();
      for (const auto& ref : record.chunks) {
        const auto id = chunk_ids.find(ref.local_id);
        if (id == chunk_ids.end()) {
          return std::unexpected(
              EngineError::protocol(fmt::format("Missing planned chunk id for local chunk {}", ref.local_id)));
        }
        file.chunks->push_back({id->second, ref.offset, ref.length});
      }
    }
    manifest.files.push_back(std::move(file));
  }
  if (auto ok = engine.check_cancelled(); !ok) return std::unexpected(ok.error());
  if (auto ok = api::register_manifest(engine.api(), snapshot_id, manifest); !ok) {
    return std::unexpected(api_failure(std::move(ok.error())));
  }
  if (auto ok = engine.check_cancelled(); !ok) return std::unexpected(ok.error());
  stats.new_bytes = shared.bytes_total;
  stats.uploaded_chunks = shared.chunks_total;
  api::FinishSnapshotRequest completed{"completed", api::wire_time(engine.clock().wall_now()), stats, {}};
  if (auto ok = update_snapshot(engine.api(), snapshot_id, completed); !ok) {
    return std::unexpected(api_failure(std::move(ok.error())));
  }
  send(progress, {BackupProgress::Finished{stats.total_files, uploaded_bytes}});
  return UploadOutcome{snapshot_id,       fmt::format("{}:{}", snapshot_id, hash), stats.total_files,
                       shared.chunks_total, uploaded_bytes, inv.total_bytes, inv.skipped_files, false,
                       inv.scan_skips};
}

std::expected<UploadOutcome, EngineError> run_backup_engine(
    const BackupEngine& engine, const std::string& set_id, const UploadInput& input,
    const std::shared_ptr<ProgressChannel>& progress) {
  const auto io_failure = [](const journal::JournalError& error) {
    return EngineError::of(EngineError::Kind::Io, error.message());
  };
  std::optional<journal::JournalLock> lock;
  std::string local_id;
  if (engine.journal_dir()) {
    auto held = journal::acquire_journal_lock(*engine.journal_dir(), set_id);
    if (!held) return std::unexpected(io_failure(held.error()));
    lock.emplace(std::move(*held));
    auto pending = journal::read_pending_journal(*lock);
    if (!pending) return std::unexpected(io_failure(pending.error()));
    if (*pending) {
      auto earlier = create_snapshot(engine.api(), set_id, **pending, engine.clock());
      if (!earlier) return std::unexpected(api_failure(std::move(earlier.error())));
      if (earlier->status == "uploading" || earlier->status == "running") {
        api::FinishSnapshotRequest failed{"failed", api::wire_time(engine.clock().wall_now()), {},
                                          "Recovered interrupted local backup operation"};
        if (auto ok = update_snapshot(engine.api(), earlier->id, failed); !ok) {
          return std::unexpected(api_failure(std::move(ok.error())));
        }
      }
      if (auto ok = journal::clear_pending_journal(*lock); !ok) return std::unexpected(io_failure(ok.error()));
    }
    auto written = journal::write_pending_journal(*lock);
    if (!written) return std::unexpected(io_failure(written.error()));
    local_id = std::move(*written);
  } else {
    local_id = uuid_v4();
  }
  auto snapshot = create_snapshot(engine.api(), set_id, local_id, engine.clock());
  if (!snapshot) return std::unexpected(api_failure(std::move(snapshot.error())));

  std::expected<UploadOutcome, EngineError> result;
  {
    SnapshotHeartbeat heartbeat(engine.api(), snapshot->id, engine.clock());
    result = upload_snapshot(engine, progress, input, snapshot->id, set_id);
  }
  if (result) {
    if (lock) {
      if (auto ok = journal::clear_pending_journal(*lock); !ok) return std::unexpected(io_failure(ok.error()));
    }
    return result;
  }
  EngineError error = std::move(result.error());
  send(progress, {BackupProgress::Notice{error.message()}});
  api::FinishSnapshotRequest failed{"failed", api::wire_time(engine.clock().wall_now()), {}, error.message()};
  if (auto marked = update_snapshot(engine.api(), snapshot->id, failed); !marked) {
    // The journal keeps the id, so the next run settles this restore point.
    log_line(LogLevel::Error, kLogTarget,
             fmt::format("Could not mark snapshot {} as failed: {}", snapshot->id, marked.error().message()));
    return std::unexpected(std::move(error));
  }
  if (lock) {
    if (auto ok = journal::clear_pending_journal(*lock); !ok) return std::unexpected(io_failure(ok.error()));
  }
  return std::unexpected(std::move(error));
}

}  // namespace ormavel::core::backup
