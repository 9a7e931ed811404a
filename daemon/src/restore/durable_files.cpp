#include "restore/durable_files.h"

#include <fmt/format.h>

namespace ormavel::daemon::restore {

std::expected<void, core::IoError> DurableFileLayer::sync_files(std::span<platform::TemporaryFile* const> files) {
  return platform::TemporaryFile::sync_together(files);
}

std::expected<void, core::IoError> DurableFileLayer::publish(platform::TemporaryFile& file, std::string_view name) {
  // A restore brings back the backed-up version, also over a read-only file; the version's own state is set already.
  return file.publish_as(name, false, platform::TemporaryFile::ReadOnlyTarget::Replace);
}

std::expected<void, core::IoError> DurableFileLayer::sync_folder(const platform::SafeFolder& folder) {
  return folder.sync();
}

DurableFileLayer& platform_file_layer() {
  static DurableFileLayer layer;
  return layer;
}

std::expected<void, std::string> DurableBatches::add(VerifiedFile file) {
  Batch full;
  {
    std::lock_guard lock(mutex_);
    Batch* into = &held_;
    Batch alone;
    if (file.size >= limits_.alone_bytes) into = &alone;
    into->bytes += file.size;
    into->folders.try_emplace(file.folder.path(), std::move(file.folder));
    into->files.push_back(std::move(file));
    if (into == &alone) {
      full = std::move(alone);
    } else if (held_.files.size() >= limits_.max_files || held_.bytes >= limits_.max_bytes) {
      full = std::exchange(held_, Batch{});
    }
  }
  // Outside the lock: the other threads go on verifying files into the next batch.
  if (full.files.empty()) return {};
  return publish(std::move(full));
}

std::expected<void, std::string> DurableBatches::finish() {
  Batch batch;
  {
    std::lock_guard lock(mutex_);
    batch = std::exchange(held_, Batch{});
  }
  if (batch.files.empty()) return {};
  return publish(std::move(batch));
}

void DurableBatches::discard() {
  Batch batch;
  std::lock_guard lock(mutex_);
  batch = std::exchange(held_, Batch{});
}

std::expected<void, std::string> DurableBatches::publish(Batch batch) {
  std::vector<platform::TemporaryFile*> files;
  files.reserve(batch.files.size());
  for (VerifiedFile& file : batch.files) files.push_back(&file.file);
  if (auto synced = files_.sync_files(files); !synced) {
    return std::unexpected(fmt::format("{}: {}", batch.files.front().server_path, synced.error().message()));
  }
  std::expected<void, std::string> outcome;
  std::size_t renamed = 0;
  for (VerifiedFile& file : batch.files) {
    if (auto published = files_.publish(file.file, file.name); !published) {
      outcome = std::unexpected(fmt::format("{}: {}", file.server_path, published.error().message()));
      break;
    }
    ++renamed;
  }
  // The renames made are made lasting also when a later one failed.
  if (renamed > 0) {
    for (const auto& [path, folder] : batch.folders) {
      if (auto synced = files_.sync_folder(folder); !synced && outcome) {
        outcome = std::unexpected(synced.error().message());
      }
    }
  }
  for (std::size_t i = 0; i < renamed; ++i) published_(batch.files[i].server_path);
  return outcome;
}

}  // namespace ormavel::daemon::restore
