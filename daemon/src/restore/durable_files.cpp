#include "restore/durable_files.h"

#include "ormavel/core/stop_wait.h"

#include <algorithm>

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

DurableBatches::Limits DurableBatches::for_open_files(std::uint64_t open_files) {
  Limits limits;
  limits.max_files = static_cast<std::size_t>(std::clamp<std::uint64_t>(open_files / 8, 16, 512));
  return limits;
}

DurableBatches::~DurableBatches() {
  // Taken out first, so that the publisher cannot pick up a batch grown full meanwhile.
  Batch held;
  std::optional<Batch> queued;
  {
    std::lock_guard lock(mutex_);
    held = std::exchange(held_, Batch{});
    queued = std::exchange(queued_, std::nullopt);
  }
  if (publisher_.joinable()) {
    publisher_.request_stop();
    publisher_.join();
  }
}

std::expected<void, std::string> DurableBatches::add(VerifiedFile file) {
  std::unique_lock lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  if (file.size >= limits_.alone_bytes) {
    lock.unlock();
    Batch alone;
    alone.bytes = file.size;
    alone.folders.try_emplace(file.folder.path(), std::move(file.folder));
    alone.files.push_back(std::move(file));
    auto published = publish(std::move(alone));
    if (!published) {
      lock.lock();
      if (!failure_) failure_ = published.error();
    }
    return published;
  }
  held_.bytes += file.size;
  held_.folders.try_emplace(file.folder.path(), std::move(file.folder));
  // The batch's own handle of the folder serves every file there.
  { platform::SafeFolder unused = std::move(file.folder); }
  held_.files.push_back(std::move(file));
  if (held_.files.size() >= limits_.max_files || held_.bytes >= 2 * limits_.max_bytes) {
    hand_over(lock);
  } else if (held_.bytes >= limits_.max_bytes) {
    // While a flush is under way the batch grows on to twice its bytes, so
    // that the file steps go on; the publisher takes it when it is through.
    if (!queued_ && !publishing_) hand_over(lock);
  }
  if (failure_) return std::unexpected(*failure_);
  return {};
}

void DurableBatches::hand_over(std::unique_lock<std::mutex>& lock) {
  // One batch fills while one is published, no more: each held file keeps two
  // descriptors open, so at most 2 x max_files files are open at once.
  changed_.wait(lock, [&] { return (!queued_ && !publishing_) || failure_; });
  if (failure_) {
    held_ = Batch{};
    return;
  }
  if (held_.files.empty()) return;  // the publisher took it meanwhile
  queued_ = std::exchange(held_, Batch{});
  if (!publisher_.joinable()) publisher_ = std::jthread([this](std::stop_token stop) { run_publisher(stop); });
  changed_.notify_all();
}

void DurableBatches::run_publisher(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (true) {
    const auto held_ready = [&] { return held_.bytes >= limits_.max_bytes; };
    if (!core::wait_or_stop(changed_, lock, stop, [&] { return queued_.has_value() || held_ready(); })) return;
    Batch batch = queued_ ? std::move(*queued_) : std::exchange(held_, Batch{});
    queued_.reset();
    if (failure_) {
      // The restore ends at its first failure; later batches are only removed.
      lock.unlock();
      batch = Batch{};
      lock.lock();
      changed_.notify_all();
      continue;
    }
    publishing_ = true;
    changed_.notify_all();
    lock.unlock();
    auto published = publish(std::move(batch));
    lock.lock();
    publishing_ = false;
    if (!published && !failure_) failure_ = published.error();
    changed_.notify_all();
  }
}

std::expected<void, std::string> DurableBatches::finish() {
  std::unique_lock lock(mutex_);
  if (!held_.files.empty() && !failure_) hand_over(lock);
  changed_.wait(lock, [&] { return !queued_ && !publishing_; });
  queued_.reset();
  held_ = Batch{};
  if (failure_) return std::unexpected(*failure_);
  return {};
}

void DurableBatches::discard() {
  Batch held;
  std::optional<Batch> queued;
  std::lock_guard lock(mutex_);
  held = std::exchange(held_, Batch{});
  queued = std::exchange(queued_, std::nullopt);
  changed_.notify_all();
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
