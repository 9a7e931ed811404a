// The backup engine of one run: its value (cloud client, storage client with
// pacing, chunking and codec settings, account key, cancel flag, journal
// directory), its error, its progress channel and the identities a run
// computes. The engine is built and configured by the run before any work
// and is then only read; it is shared read-only by the run's transfer workers.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ormavel/core/api/chunk_plan.h"
#include "ormavel/core/api/client.h"
#include "ormavel/core/api/error.h"
#include "ormavel/core/chunking/chunker.h"
#include "ormavel/core/chunking/engine_settings.h"
#include "ormavel/core/clock.h"
#include "ormavel/core/crypto/key.h"
#include "ormavel/core/storage/storage_client.h"

namespace ormavel::core::backup {

struct EngineError {
  enum class Kind { Api, Storage, Scan, Chunking, Crypto, Protocol, Cancelled, Io };
  Kind kind = Kind::Protocol;
  std::string detail;  // the payload's own display text
  std::optional<api::ApiError> api;
  std::optional<storage::StorageError> storage;

  static EngineError from_api(api::ApiError error);
  static EngineError from_storage(storage::StorageError error);
  static EngineError of(Kind kind, std::string detail) { return {kind, std::move(detail), {}, {}}; }
  static EngineError protocol(std::string text) { return of(Kind::Protocol, std::move(text)); }
  static EngineError cancelled() { return of(Kind::Cancelled, {}); }

  // "API error: …", "Storage error: …", …, "Backup cancelled".
  std::string message() const;
};

// True for a cloud or storage transport failure that shows only that the
// peer could not be reached (no connection, a time-out).
bool is_retryable_error(const EngineError& error);

// One message of a run's progress channel. All counts are unsigned 64-bit.
struct BackupProgress {
  struct Scanning {
    std::uint64_t entries = 0;
  };
  struct Hashing {
    std::string current_file;
    std::uint64_t files_done = 0, files_total = 0, bytes_done = 0, bytes_total = 0;
  };
  struct Uploading {
    std::uint64_t chunks_done = 0, chunks_total = 0, bytes_done = 0, bytes_total = 0,
                  files_total = 0;
  };
  // The manifest and the restore point are being finished.
  struct Finishing {
    std::uint64_t files = 0, bytes = 0;
  };
  struct Finished {
    std::uint64_t total_files = 0, uploaded_bytes = 0;
  };
  struct Notice {
    std::string text;
  };
  std::variant<Scanning, Hashing, Uploading, Finishing, Finished, Notice> value;
};

// The bounded channel between a run and its progress consumer. Senders either
// wait for room or drop; once the receiver has closed, every send drops. A
// send wakes the receiver only when it waits for that many messages, so that
// a burst costs few wake-ups. Thread-safe.
class ProgressChannel {
 public:
  static constexpr std::size_t kCapacity = 16;
  explicit ProgressChannel(std::size_t capacity = kCapacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

  // Waits while the channel is full; drops the message when the receiver is gone.
  void send(BackupProgress message);
  // Drops the message when the channel is full or the receiver is gone.
  void try_send(BackupProgress message);
  // The next message; none once the sending side has closed and all is read.
  std::optional<BackupProgress> receive();
  // Waits like `receive`; then, with a `gather` window, waits on for up to
  // that long, until half the capacity is queued or the sending side closes,
  // and moves every queued message to the end of `out`, oldest first. False
  // once the sending side has closed and all is read.
  bool receive_all(std::vector<BackupProgress>& out, std::chrono::milliseconds gather = {});
  void close_sending();
  void close_receiving();

 private:
  void push(BackupProgress message);
  void take_all(std::vector<BackupProgress>& out);

  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable arrived_, room_;
  std::deque<BackupProgress> queue_;
  // A send that brings the queue to this size wakes the receiver; none while it is not waiting.
  std::size_t wake_at_ = SIZE_MAX;
  std::size_t senders_waiting_ = 0;
  bool sending_closed_ = false;
  bool receiving_closed_ = false;
};

// The engine value of one run.
class BackupEngine {
 public:
  // `cancel` (may be null) must outlive the engine; the engine only reads it.
  BackupEngine(api::ApiClient api, crypto::Key account_key, const std::atomic<bool>* cancel,
               Clock& clock = system_clock(), http::ClientOptions storage_options = {});

  // Chunker, upload concurrency and codec settings (from apply_backup_config).
  void set_settings(const chunking::EngineSettings& settings) { settings_ = settings; }
  void set_bandwidth_limit(std::optional<float> mbps) { storage_ = storage_.with_bandwidth_limit(mbps); }
  void set_journal_dir(std::filesystem::path dir) { journal_dir_ = std::move(dir); }

  const api::ApiClient& api() const { return api_; }
  const storage::StorageClient& storage() const { return storage_; }
  const chunking::EngineSettings& settings() const { return settings_; }
  const crypto::Key& account_key() const { return account_key_; }
  const std::atomic<bool>* cancel_flag() const { return cancel_; }
  const std::optional<std::filesystem::path>& journal_dir() const { return journal_dir_; }
  Clock& clock() const { return *clock_; }

  // Cancelled exactly when the flag is present and set.
  std::expected<void, EngineError> check_cancelled() const;

 private:
  api::ApiClient api_;
  crypto::Key account_key_;
  const std::atomic<bool>* cancel_;
  Clock* clock_;
  storage::StorageClient storage_;
  chunking::EngineSettings settings_;
  std::optional<std::filesystem::path> journal_dir_;
};

// SHA-256 of "{relative path}:{offset}:{length}", lowercase hex.
std::string local_chunk_id(std::string_view relative_path, std::uint64_t offset, std::uint64_t length);

struct LocalChunkRef {
  std::string local_id;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const LocalChunkRef&) const = default;
};

// One manifest entry before the service has named its chunks.
struct ManifestRecord {
  std::string path;  // "/" + relative path
  std::string type;
  std::string mode;
  std::vector<LocalChunkRef> chunks;
  std::optional<std::string> hash;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  bool operator==(const ManifestRecord&) const = default;
};

// Lowercase hex SHA-256 over path, 0x00, size and mtime (little-endian u64),
// the whole-file hash, 0x00, each chunk reference's id, offset and length,
// and 0xFF, for every record in order. Type and mode are not covered.
std::string manifest_hash(const std::vector<ManifestRecord>& records);

// One chunk to transfer: the plan's target and where its bytes lie.
struct ChunkUploadJob {
  std::string local_id;
  std::string chunk_id;
  std::string hash;
  std::uint64_t size = 0;
  std::string chunk_url;
  std::string method;
  std::map<std::string, std::string> headers;
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// What the transfers of one run share.
struct UploadShared {
  std::string snapshot_id;
  std::shared_ptr<ProgressChannel> progress;
  std::atomic<std::uint64_t> chunks_done{0};
  std::atomic<std::uint64_t> bytes_done{0};
  std::uint64_t chunks_total = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t files_total = 0;
  // Set to abandon the transfers in flight (first failure or cancellation).
  std::atomic<bool> abandon{false};
};

// The most bytes a chunk of `length` plain bytes takes once encoded and sealed.
std::size_t sealed_size_bound(std::size_t length);

// Reads the chunk again into `plain` and checks it, encodes and seals it into
// `room` (at least job.length and sealed_size_bound(job.length) bytes, reused
// from chunk to chunk) and sends it to its target, renewing an expired target
// (401/403) at most twice and trying again after a 429, a 5xx or a reset
// (storage::kTransientRetries times, paused, until the run is abandoned). On success counts it and sends an Uploading
// message. The three steps below in one call.
std::expected<void, EngineError> upload_chunk(const ChunkUploadJob& job, const BackupEngine& engine,
                                              UploadShared& shared, std::span<std::uint8_t> plain,
                                              std::span<std::uint8_t> room);

// The steps of upload_chunk, for workers that run them on separate threads.
// Reads the chunk again into the first job.length bytes of `plain` and checks
// it against its planned hash.
std::expected<void, EngineError> read_checked_chunk(const ChunkUploadJob& job, const BackupEngine& engine,
                                                    std::span<std::uint8_t> plain);
// Encodes the checked chunk and seals it with the chunk's own key into `body`
// (at least sealed_size_bound(plain.size()) bytes, not cleared first);
// returns the sealed body's length.
std::expected<std::size_t, EngineError> encode_and_seal_chunk(const ChunkUploadJob& job, const BackupEngine& engine,
                                                              std::span<const std::uint8_t> plain,
                                                              std::span<std::uint8_t> body);
// Sends a sealed body with its hash, renewing an expired target, and counts the chunk.
std::expected<void, EngineError> send_chunk(const ChunkUploadJob& job, const BackupEngine& engine,
                                            UploadShared& shared, std::span<const std::uint8_t> body);

}  // namespace ormavel::core::backup
