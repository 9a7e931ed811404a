// The backup engine's settings that come from the configuration's backup
// section: the chunker sizes, the upload concurrency and the compression.
#pragma once

#include <cstdint>

#include "ormavel/core/chunking/chunker.h"

namespace ormavel::core::chunking {

struct EngineSettings {
  Chunker chunker;  // 1 / 4 / 16 MiB until a backup section is applied
  std::uint64_t max_concurrent_uploads = 4;
  bool compression_enabled = true;
  int compression_level = 3;
};

// The backup section's values that the engine takes.
struct BackupValues {
  std::uint64_t chunk_size_bytes = 4'194'304;
  std::uint64_t max_concurrent_uploads = 4;
  bool compression_enabled = true;
  std::int32_t compression_level = 3;
};

// Replaces the engine's settings: avg = chunk_size_bytes, min = avg / 4
// (rounded down), max = avg × 4. REQUIRES values that passed the backup
// section's validation (chunk_size_bytes 64 KiB to 4 MiB, which keeps the
// chunker inside its limits).
EngineSettings apply_backup_config(EngineSettings engine, const BackupValues& backup);

}  // namespace ormavel::core::chunking
