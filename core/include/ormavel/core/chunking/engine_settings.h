// The backup engine's settings that come from the configuration's backup
// section: the chunker sizes, the upload concurrency and the compression.
#pragma once

#include <cstdint>
#include <expected>

#include "ormavel/core/chunking/chunker.h"
#include "ormavel/core/config/config.h"

namespace ormavel::core::chunking {

// What a new engine starts with, before a backup section is applied.
struct EngineSettings {
  Chunker chunker;  // 1 / 4 / 16 MiB
  std::uint64_t max_concurrent_uploads = 8;
  bool compression_enabled = true;
  int compression_level = 3;
};

// Validates the backup section, then replaces the engine's settings:
// avg = chunk_size_bytes, min = avg / 4 (rounded down), max = avg × 4, and the
// upload concurrency and both compression settings copied. On a validation
// failure the engine is discarded and the error returned.
[[nodiscard]] std::expected<EngineSettings, config::ConfigError> apply_backup_config(
    EngineSettings engine, const config::BackupConfig& backup);

}  // namespace ormavel::core::chunking
