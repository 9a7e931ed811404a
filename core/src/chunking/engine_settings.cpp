#include "ormavel/core/chunking/engine_settings.h"

#include "ormavel/core/config/loading.h"

namespace ormavel::core::chunking {

std::expected<EngineSettings, config::ConfigError> apply_backup_config(
    EngineSettings engine, const config::BackupConfig& backup) {
  if (auto valid = config::validate_backup_config(backup); !valid) {
    return std::unexpected(valid.error());
  }
  // The validation holds chunk_size_bytes to 64 KiB ... 4 MiB, so every size fits the chunker.
  const auto avg = static_cast<std::uint32_t>(backup.chunk_size_bytes);
  engine.chunker = Chunker{avg / 4, avg, avg * 4};
  engine.max_concurrent_uploads = backup.max_concurrent_uploads;
  engine.compression_level = backup.compression_level;
  engine.compression_enabled = backup.compression_enabled;
  return engine;
}

}  // namespace ormavel::core::chunking
