// How verified restored files become lasting under their names: their data
// is forced to the device, in batches, before any of them is renamed into
// place, and each folder renamed into is flushed after the renames. A file
// that is not yet flushed never replaces a destination, so a crash leaves
// every destination absent, old or new, and whole.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ormavel/platform/safe_folder.h"

namespace ormavel::daemon::restore {

// The file operations whose order makes a restored file lasting. The
// defaults act on the platform's files; tests record or fail them. Any
// thread, on different files at once.
class DurableFileLayer {
 public:
  virtual ~DurableFileLayer() = default;
  // Forces every file of `files` to the device (TemporaryFile::sync_together).
  virtual std::expected<void, core::IoError> sync_files(std::span<platform::TemporaryFile* const> files);
  // Renames `file` over `name` in its folder, replacing a read-only file too,
  // without flushing the folder.
  virtual std::expected<void, core::IoError> publish(platform::TemporaryFile& file, std::string_view name);
  virtual std::expected<void, core::IoError> sync_folder(const platform::SafeFolder& folder);
};

// The platform's file layer, shared by every restore.
DurableFileLayer& platform_file_layer();

// A restored file that is complete and verified, with its metadata set,
// waiting in its temporary file for its flush and rename.
struct VerifiedFile {
  platform::TemporaryFile file;
  platform::SafeFolder folder;  // the destination's folder
  std::string name;             // the destination's name in it
  std::string server_path;      // for the failure text and progress
  std::uint64_t size = 0;
};

// Batches of verified files flushed together. A batch is handed to a
// thread of its own for its flush and renames when it holds `max_files`
// files or `max_bytes` bytes, and when the owner calls `finish`; the file
// steps meanwhile go on into the next batch (which, once full, waits in
// `add` for the publishing thread). A batch full by its bytes while the one
// before is still being published grows on up to twice `max_bytes`. A file
// of `alone_bytes` or more is flushed and published by itself at once on the
// adding thread.
// Each held file keeps its temporary file's two descriptors; a batch keeps
// one handle per folder.
// Failures read "<server path>: <cause>": a failed flush fails every file of
// its batch, which are then removed, and a failed rename drops the files
// after it; after the first failure every later file is refused with it.
// Dropped batches (a failure, `discard`, destruction) remove their
// temporary files. Any thread.
class DurableBatches {
 public:
  struct Limits {
    std::size_t max_files = 128;
    std::uint64_t max_bytes = 256u << 20;
    std::uint64_t alone_bytes = 256u << 20;
  };
  // The largest batches that `open_files` descriptors leave room for: each
  // held file keeps two open, two batches are held at once, and half of the
  // descriptors stay for everything else. Fewer flushes cost less time.
  static Limits for_open_files(std::uint64_t open_files);
  // Called after each rename with the file's server path (on the publishing thread).
  using Published = std::function<void(const std::string& server_path)>;

  DurableBatches(DurableFileLayer& files, Published published) : DurableBatches(files, std::move(published), Limits{}) {}
  DurableBatches(DurableFileLayer& files, Published published, Limits limits)
      : files_(files), published_(std::move(published)), limits_(limits) {}
  DurableBatches(const DurableBatches&) = delete;
  DurableBatches& operator=(const DurableBatches&) = delete;
  // Waits for a batch being published; drops the others.
  ~DurableBatches();

  // Takes `file`, or refuses it with the first failure seen.
  std::expected<void, std::string> add(VerifiedFile file);
  // Publishes what is held and waits until every batch is through; the first failure.
  std::expected<void, std::string> finish();
  // Removes what is held and not yet being published.
  void discard();

 private:
  struct Batch {
    std::vector<VerifiedFile> files;
    // One handle per folder renamed into, however many files go there.
    std::map<std::filesystem::path, platform::SafeFolder> folders;
    std::uint64_t bytes = 0;
  };
  std::expected<void, std::string> publish(Batch batch);
  // Queues the held batch for the publishing thread. REQUIRES lock held on mutex_.
  void hand_over(std::unique_lock<std::mutex>& lock);
  void run_publisher(std::stop_token stop);

  DurableFileLayer& files_;
  Published published_;
  Limits limits_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  Batch held_;
  std::optional<Batch> queued_;
  bool publishing_ = false;
  std::optional<std::string> failure_;
  std::jthread publisher_;  // started with the first full batch
};

}  // namespace ormavel::daemon::restore
