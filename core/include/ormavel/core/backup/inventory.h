// The inventory of a run: the scan of its roots, every file chunked and
// hashed, and the manifest records and planned chunks that come out, in the
// scan's sorted order whatever the number of threads that read the files.
//
// Blocking calls; the files are read on the caller's thread and on helper
// threads that the call starts and joins.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ormavel/core/api/chunk_plan.h"
#include "ormavel/core/backup/engine.h"
#include "ormavel/core/scan/scan.h"

namespace ormavel::core::backup {

struct UploadInput;

struct ChunkSource {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const ChunkSource&) const = default;
};

struct Inventory {
  std::vector<api::PlannedChunk> planned;  // every chunk of every file, in record order
  std::unordered_map<std::string, ChunkSource> sources;  // by local chunk id
  std::vector<ManifestRecord> records;     // the files in path order, then the other entries
  std::uint64_t files_found = 0;
  std::uint64_t skipped_files = 0;
  std::uint64_t total_bytes = 0;  // of the file records
  scan::ScanSkips scan_skips;
};

// How many threads read the files: one per core the process may run on, at
// most the configured upload concurrency, at least one.
std::size_t inventory_threads(const chunking::EngineSettings& settings);

// Scans the input on `threads` threads and chunks it with `threads` readers
// (at least one; helpers start only when there is more than one file), which
// take the files of more than one read block first, largest first, then the
// others in path order. Sends Scanning, then one Hashing as each file starts
// and from inside a file at most every kHashingReportInterval; their file and
// byte counts never go down. An unreadable file is logged and skipped. Fails
// on a scan error or a cancel.
std::expected<Inventory, EngineError> take_inventory(const BackupEngine& engine,
                                                     const std::shared_ptr<ProgressChannel>& progress,
                                                     const UploadInput& input, std::size_t threads);

}  // namespace ormavel::core::backup
