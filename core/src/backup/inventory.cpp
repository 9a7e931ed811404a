/*
 * Scans the input roots, sorts the entries by relative path and chunks every regular file on
 * several reader threads to build an Inventory of manifest records, chunk sources and planned
 * chunks. The readers share a HashingTurns, which hands out file indexes in claim_order and keeps
 * the Hashing progress counts under one mutex. Each reader writes only the results slot of the
 * file it claimed. Once all readers have joined, the results are folded in path order: unreadable
 * files are logged and counted as skipped, and the other entries are appended after the file
 * records. Cancellation is checked before and after scanning, at each claim, and after reading.
 */
#include "ormavel/core/backup/inventory.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "ormavel/core/backup/upload.h"
#include "ormavel/core/log_seam.h"
#include "ormavel/core/scan/scan.h"
#include "ormavel/core/utf8_path.h"
#include "ormavel/platform/cores.h"

namespace ormavel::core::backup {
namespace {

constexpr std::string_view kLogTarget = "ormavel_core::backup::engine";

std::int64_t unix_seconds(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  // Times before the epoch give a negative count and are clamped, so -5 becomes 0.
  return std::max<std::int64_t>(seconds, 0);
}

// The order in which the readers take the files (indexes into `files`):
// those of more than one read block first, largest first, so that no large
// file is left to be read alone at the end; then the rest in path order.
std::vector<std::size_t> claim_order(const std::vector<const scan::ScanEntry*>& files) {
  std::vector<std::size_t> order(files.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto large = [&](std::size_t i) { return files[i]->size > chunking::FileChunker::kBlockSize; };
  // Both partitions are stable, so path order survives within each group and among large files of
  // equal size.
  const auto small_from = std::stable_partition(order.begin(), order.end(), large);
  std::stable_sort(order.begin(), small_from,
                   [&](std::size_t a, std::size_t b) { return files[a]->size > files[b]->size; });
  return order;
}

// The readers' shared turn-taking: which file is next, and the Hashing
// messages, sent under one lock so that their counts never go down.
class HashingTurns {
 public:
  HashingTurns(const BackupEngine& engine, const std::shared_ptr<ProgressChannel>& progress,
               const std::vector<const scan::ScanEntry*>& files, std::uint64_t bytes_total)
      : engine_(engine),
        progress_(progress),
        files_(files),
        order_(claim_order(files)),
        bytes_total_(bytes_total) {}

  // The index of the next file to read, announced; nullopt once all are taken or the run is cancelled.
  std::optional<std::size_t> claim() {
    std::lock_guard lock(mutex_);
    // After a cancel, stopped_ makes later claims return at once without asking the engine again.
    if (stopped_ || next_ == files_.size()) return std::nullopt;
    if (!engine_.check_cancelled()) {
      stopped_ = true;
      return std::nullopt;
    }
    const std::size_t at = order_[next_++];
    // The throttle in read counts from this announcement, so a Hashing message does not follow it
    // too quickly.
    last_sent_ = engine_.clock().steady_now();
    if (progress_) progress_->send({hashing(at)});
    return at;
  }

  // `in_file` bytes of file `at` read so far, of which `counted` were counted before.
  void read(std::size_t at, std::uint64_t in_file, std::uint64_t& counted) {
    std::lock_guard lock(mutex_);
    // counted holds this file's bytes already added, and min keeps the subtraction from
    // underflowing. With counted 100, a report of 250 adds 150 and counted becomes 250; a later
    // report of 200 adds nothing.
    bytes_done_ += in_file - std::min(in_file, counted);
    counted = std::max(counted, in_file);
    const auto now = engine_.clock().steady_now();
    // Reports that come sooner than kHashingReportInterval after the last message update the
    // counts but send nothing.
    if (now - last_sent_ < kHashingReportInterval) return;
    last_sent_ = now;
    if (progress_) progress_->try_send({hashing(at)});
  }

  // File `at` is done; `size` is what it counts for in all.
  void finished(std::uint64_t size, std::uint64_t counted) {
    std::lock_guard lock(mutex_);
    // This tops the file up to its full size even when reading failed part way. With size 1000 and
    // counted 600, 400 is added, so bytes_done_ still reaches bytes_total_.
    bytes_done_ += size - std::min(size, counted);
    ++files_done_;
  }

 private:
  BackupProgress::Hashing hashing(std::size_t at) const {
    return {files_[at]->relative_path, files_done_, files_.size(), bytes_done_, bytes_total_};
  }

  const BackupEngine& engine_;
  // These members are references, so the engine, channel and file list must outlive the turns
  // object.
  const std::shared_ptr<ProgressChannel>& progress_;
  const std::vector<const scan::ScanEntry*>& files_;
  const std::vector<std::size_t> order_;
  const std::uint64_t bytes_total_;
  std::mutex mutex_;
  std::size_t next_ = 0;
  bool stopped_ = false;
  std::uint64_t files_done_ = 0, bytes_done_ = 0;
  Clock::SteadyTime last_sent_{};
};

// What the reading of one file gave: its chunks and their local ids.
struct FileResult {
  std::expected<chunking::FileChunks, chunking::ChunkingError> chunks;
  std::vector<std::string> local_ids;
};

}  // namespace

std::size_t inventory_threads(const chunking::EngineSettings& settings) {
  const std::uint64_t cores = platform::usable_cores();
  // With 16 concurrent uploads on 8 usable cores this gives 8; a setting of 0 gives 1.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(settings.max_concurrent_uploads, 1, cores));
}

std::expected<Inventory, EngineError> take_inventory(const BackupEngine& engine,
                                                     const std::shared_ptr<ProgressChannel>& progress,
                                                     const UploadInput& input, std::size_t threads) {
  if (auto ok = engine.check_cancelled(); !ok) return std::unexpected(ok.error());
  if (progress) progress->send({BackupProgress::Scanning{0}});
  scan::ScanSkips skips;
  auto scanned = scan::scan_roots(scan::compile_exclusions(input.exclude_patterns), input.roots, &skips,
                                  std::max<std::size_t>(threads, 1));
  if (!scanned) return std::unexpected(EngineError::of(EngineError::Kind::Scan, scanned.error().message()));
  if (auto ok = engine.check_cancelled(); !ok) return std::unexpected(ok.error());
  std::vector<scan::ScanEntry> entries = std::move(*scanned);
  // Sorting by path makes the records, the claim order of small files and the skip warnings follow
  // path order. `files` points into `entries`, so `entries` must not change size after this.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.relative_path < b.relative_path; });
  if (progress) progress->send({BackupProgress::Scanning{entries.size()}});

  std::vector<const scan::ScanEntry*> files;
  std::uint64_t bytes_total = 0;
  for (const auto& entry : entries) {
    if (entry.entry_type != "file") continue;
    files.push_back(&entry);
    bytes_total += entry.size;
  }

  // Each reader keeps one chunker (its buffers and digest lanes) for all the files it takes.
  std::vector<FileResult> results(files.size());
  HashingTurns turns(engine, progress, files, bytes_total);
  const auto read_files = [&] {
    chunking::FileChunker chunker(engine.settings().chunker);
    chunker.stop_on(engine.cancel_flag());
    while (const auto at = turns.claim()) {
      const scan::ScanEntry& entry = *files[*at];
      std::uint64_t counted = 0;
      FileResult& result = results[*at];
      // Each claimed file has its own `counted`, which the progress callback updates by reference.
      result.chunks = chunker.chunk(entry.path, [&](std::uint64_t in_file) { turns.read(*at, in_file, counted); });
      std::uint64_t size = entry.size;
      if (result.chunks) {
        // On success the file counts for the sum of its chunk lengths rather than its scanned
        // size; on failure the scanned size is used.
        size = 0;
        result.local_ids.reserve(result.chunks->chunks.size());
        for (const auto& chunk : result.chunks->chunks) {
          result.local_ids.push_back(local_chunk_id(entry.relative_path, chunk.offset, chunk.length));
          size += chunk.length;
        }
      }
      turns.finished(size, counted);
    }
  };
  {
    // The calling thread is itself one reader. With 4 threads and 10 files there are 3 helpers;
    // with 2 files there is 1; with 0 or 1 file there are none.
    const std::size_t helpers = files.size() > 1 ? std::min(std::max<std::size_t>(threads, 1), files.size()) - 1 : 0;
    std::vector<std::jthread> readers;
    readers.reserve(helpers);
    for (std::size_t i = 0; i < helpers; ++i) readers.emplace_back(read_files);
    // The jthreads join when this block ends, so every slot in results is written before it is
    // read below.
    read_files();
  }
  if (auto ok = engine.check_cancelled(); !ok) return std::unexpected(ok.error());

  Inventory inv;
  inv.files_found = files.size();
  inv.scan_skips = skips;
  for (std::size_t at = 0; at < files.size(); ++at) {
    const scan::ScanEntry& entry = *files[at];
    FileResult& result = results[at];
    if (!result.chunks) {
      log_line(LogLevel::Warn, kLogTarget,
               fmt::format("Skipping unreadable file {}: {}", utf8_of(entry.path), result.chunks.error().message()));
      ++inv.skipped_files;
      continue;
    }
    ManifestRecord record{"/" + entry.relative_path, entry.entry_type, entry.mode, {},
                          std::move(result.chunks->file_hash), 0, unix_seconds(entry.modified)};
    record.chunks.reserve(result.chunks->chunks.size());
    for (std::size_t c = 0; c < result.chunks->chunks.size(); ++c) {
      auto& chunk = result.chunks->chunks[c];
      std::string& id = result.local_ids[c];
      // try_emplace keeps the first source when a local id appears again.
      inv.sources.try_emplace(id, ChunkSource{entry.path, chunk.offset, chunk.length});
      // The record copies the id before the planned chunk moves it away on the next line, so this
      // order matters.
      record.chunks.push_back({id, chunk.offset, chunk.length});
      record.size += chunk.length;
      inv.planned.push_back({std::move(id), std::move(chunk.hash), chunk.length});
    }
    inv.total_bytes += record.size;
    inv.records.push_back(std::move(record));
    // Each result's chunk data is freed as soon as it is folded, which keeps peak memory down.
    result = {};
  }
  for (const auto& entry : entries) {
    // Entries that are not plain files keep their scanned size and get no hash or chunks.
    if (entry.entry_type == "file" && !entry.is_dir) continue;
    inv.records.push_back({"/" + entry.relative_path, entry.entry_type, entry.mode, {}, std::nullopt, entry.size,
                           unix_seconds(entry.modified)});
  }
  return inv;
}

}  // namespace ormavel::core::backup
