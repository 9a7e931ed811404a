#include "ormavel/core/chunking/engine_settings.h"

namespace ormavel::core::chunking {

EngineSettings apply_backup_config(EngineSettings engine, const BackupValues& backup) {
  const auto avg = static_cast<std::uint32_t>(backup.chunk_size_bytes);
  engine.chunker = Chunker{avg / 4, avg, avg * 4};
  engine.max_concurrent_uploads = backup.max_concurrent_uploads;
  engine.compression_level = backup.compression_level;
  engine.compression_enabled = backup.compression_enabled;
  return engine;
}

}  // namespace ormavel::core::chunking
