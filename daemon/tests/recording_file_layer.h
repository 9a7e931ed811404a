// A file layer for the restore's tests that records every flush, rename and
// folder flush in order (and passes them on to the real files), and fails
// the flushes a test chooses.
#pragma once

#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "restore/durable_files.h"

namespace ormavel::daemon::restore::recording {

struct FileEvent {
  enum class Kind { Sync, Rename, FolderSync };
  Kind kind;
  std::vector<std::filesystem::path> temporaries;  // Sync: every file; Rename: the one renamed
  std::filesystem::path destination;               // Rename: where to; FolderSync: the folder
  bool failed = false;
};

class RecordingFileLayer : public DurableFileLayer {
 public:
  // Given the 0-based number of a flush, whether it fails (with EIO).
  std::function<bool(std::size_t)> fail_sync = [](std::size_t) { return false; };
  // Called before each rename is passed on, with its destination.
  std::function<void(const std::filesystem::path&)> before_rename = [](const std::filesystem::path&) {};

  std::expected<void, core::IoError> sync_files(std::span<platform::TemporaryFile* const> files) override {
    FileEvent event{FileEvent::Kind::Sync, {}, {}};
    for (const platform::TemporaryFile* file : files) event.temporaries.push_back(file->path());
    std::size_t number = 0;
    {
      std::lock_guard lock(mutex_);
      number = syncs_++;
    }
    event.failed = fail_sync(number);
    std::expected<void, core::IoError> outcome = event.failed ? std::unexpected(core::IoError::from_os(EIO))
                                                              : DurableFileLayer::sync_files(files);
    record(std::move(event));
    return outcome;
  }

  std::expected<void, core::IoError> publish(platform::TemporaryFile& file, std::string_view name) override {
    const auto destination = file.path().parent_path() / std::string(name);
    before_rename(destination);
    FileEvent event{FileEvent::Kind::Rename, {file.path()}, destination};
    auto outcome = DurableFileLayer::publish(file, name);
    event.failed = !outcome;
    record(std::move(event));
    return outcome;
  }

  std::expected<void, core::IoError> sync_folder(const platform::SafeFolder& folder) override {
    auto outcome = DurableFileLayer::sync_folder(folder);
    record({FileEvent::Kind::FolderSync, {}, folder.path(), !outcome});
    return outcome;
  }

  std::vector<FileEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t count(FileEvent::Kind kind) const {
    std::size_t n = 0;
    for (const FileEvent& e : events()) n += e.kind == kind && !e.failed ? 1 : 0;
    return n;
  }

 private:
  void record(FileEvent event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }

  mutable std::mutex mutex_;
  std::size_t syncs_ = 0;
  std::vector<FileEvent> events_;
};

// What breaks the order of `events`: a rename of a file that no successful
// flush covered before it, and a rename into a folder that is not flushed
// after it. Empty when the order holds.
inline std::vector<std::string> order_faults(const std::vector<FileEvent>& events) {
  std::vector<std::string> faults;
  std::set<std::filesystem::path> flushed;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const FileEvent& e = events[i];
    if (e.kind == FileEvent::Kind::Sync && !e.failed) flushed.insert(e.temporaries.begin(), e.temporaries.end());
    if (e.kind != FileEvent::Kind::Rename || e.failed) continue;
    if (!flushed.contains(e.temporaries.front())) {
      faults.push_back(fmt::format("{} renamed over {} unflushed", e.temporaries.front().string(),
                                   e.destination.string()));
    }
    bool folder_flushed = false;
    for (std::size_t j = i + 1; j < events.size() && !folder_flushed; ++j) {
      folder_flushed = events[j].kind == FileEvent::Kind::FolderSync && !events[j].failed &&
                       events[j].destination == e.destination.parent_path();
    }
    if (!folder_flushed) faults.push_back(fmt::format("{} not flushed after its rename", e.destination.string()));
  }
  return faults;
}

}  // namespace ormavel::daemon::restore::recording
