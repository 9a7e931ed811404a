/*
 * Carries one chunk of a backup from disk to storage, plus the error and progress plumbing around
 * that. upload_chunk reads the chunk and checks it against its planned hash. encode_and_seal_chunk
 * then compresses and encrypts it into a caller-provided buffer, under a key derived from the
 * account key and the chunk's digest. send_chunk uploads that buffer, retrying transient failures
 * and renewing rejected targets through the chunk plan API. ProgressChannel is a bounded,
 * mutex-guarded queue that carries BackupProgress from workers to a reader, and manifest_hash
 * gives a fixed-layout digest of a snapshot's records.
 */
#include "ormavel/core/backup/engine.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "ormavel/core/api/endpoints.h"
#include "ormavel/core/crypto/digest.h"
#include "ormavel/core/crypto/keys.h"
#include "ormavel/core/crypto/seal.h"
#include "ormavel/core/chunking/codec.h"
#include "ormavel/core/encoding.h"
#include "ormavel/core/utf8_path.h"

namespace ormavel::core::backup {
namespace {

// ASCII case-insensitive comparison, used here for header names; the lengths must match first.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// For example, " put\n" gives "PUT"; all-blank text gives an empty string, which send_chunk
// rejects as a method.
std::string trimmed_upper(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Feeds a digest in large pieces: a manifest's many short fields one update
// each would cost more than the hashing itself.
class BufferedDigest {
 public:
  // The referenced hash must outlive the feed, and only the destructor's flush completes the
  // input, so callers scope the feed before finishing the hash.
  explicit BufferedDigest(crypto::Sha256& hash) : hash_(hash) { buffer_.reserve(kPiece); }
  ~BufferedDigest() { flush(); }
  BufferedDigest(const BufferedDigest&) = delete;
  BufferedDigest& operator=(const BufferedDigest&) = delete;

  void byte(std::uint8_t value) { bytes({&value, 1}); }
  void u64(std::uint64_t value) {
    std::uint8_t little[8];
    // Little-endian whatever the host, so the same records hash alike on every machine.
    for (int i = 0; i < 8; ++i) little[i] = static_cast<std::uint8_t>(value >> (8 * i));
    bytes(little);
  }
  void text(std::string_view value) { bytes({reinterpret_cast<const std::uint8_t*>(value.data()), value.size()}); }
  void flush() {
    hash_.update(buffer_);
    buffer_.clear();
  }

 private:
  static constexpr std::size_t kPiece = 64 * 1024;
  void bytes(std::span<const std::uint8_t> value) {
    // Flushes before any append that would overflow, keeping byte order; a value bigger than a
    // piece then goes straight to the hash after the buffer has been emptied.
    if (buffer_.size() + value.size() > kPiece) flush();
    if (value.size() > kPiece) return hash_.update(value);
    buffer_.insert(buffer_.end(), value.begin(), value.end());
  }

  crypto::Sha256& hash_;
  std::vector<std::uint8_t> buffer_;
};

// The outcome of renewing an expired target.
enum class Renewal { Stored, Retarget };

// Asks the plan API again for this single chunk. If the server already holds the chunk, it returns
// Stored. If it offers a new upload target, it overwrites url, method and headers in place and
// returns Retarget. A changed hash, size or chunk id, or the chunk being absent from both lists,
// is a protocol error.
std::expected<Renewal, EngineError> renew_target(const ChunkUploadJob& job, const BackupEngine& engine,
                                                 const std::string& snapshot_id, std::string& url,
                                                 std::string& method,
                                                 std::map<std::string, std::string>& headers) {
  if (auto ok = engine.check_cancelled(); !ok) return std::unexpected(ok.error());
  api::ChunkPlanRequest request;
  request.chunks.push_back({job.local_id, job.hash, job.size});
  auto plan = api::plan_chunks(engine.api(), snapshot_id, request);
  if (!plan) return std::unexpected(EngineError::from_api(std::move(plan.error())));
  // Existing entries are checked before upload entries, and only the first entry whose local_id
  // matches is judged.
  for (const auto& existing : plan->existing) {
    if (existing.local_id != job.local_id) continue;
    if (existing.hash == job.hash && existing.size == job.size && existing.chunk_id == job.chunk_id) {
      return Renewal::Stored;
    }
    return std::unexpected(EngineError::protocol("Renewed dedup mapping changed chunk identity"));
  }
  for (auto& target : plan->upload) {
    if (target.local_id != job.local_id) continue;
    if (target.hash == job.hash && target.size == job.size && target.chunk_id == job.chunk_id) {
      url = std::move(target.chunk_url);
      method = std::move(target.method);
      headers = std::move(target.headers);
      return Renewal::Retarget;
    }
    return std::unexpected(EngineError::protocol("Renewed upload changed chunk identity"));
  }
  return std::unexpected(EngineError::protocol("Expired upload could not be renewed"));
}

}  // namespace

EngineError EngineError::from_api(api::ApiError error) {
  // The message is taken before the ApiError is moved in; keeping the ApiError lets
  // is_retryable_error inspect its transport kind.
  EngineError out = of(Kind::Api, error.message());
  out.api = std::move(error);
  return out;
}

EngineError EngineError::from_storage(storage::StorageError error) {
  EngineError out = of(Kind::Storage, error.message());
  out.storage = std::move(error);
  return out;
}

std::string EngineError::message() const {
  switch (kind) {
    case Kind::Api: return fmt::format("API error: {}", detail);
    case Kind::Storage: return fmt::format("Storage error: {}", detail);
    case Kind::Scan: return fmt::format("Scan error: {}", detail);
    case Kind::Chunking: return fmt::format("Chunking error: {}", detail);
    case Kind::Crypto: return fmt::format("Crypto error: {}", detail);
    case Kind::Protocol: return fmt::format("Protocol error: {}", detail);
    case Kind::Cancelled: return "Backup cancelled";
    case Kind::Io: return fmt::format("IO error: {}", detail);
  }
  return detail;
}

// Only HTTP-kind API or storage errors whose transport failed to connect, resolve or finish in
// time count as retryable; status errors and all local errors do not.
bool is_retryable_error(const EngineError& error) {
  const auto reachability = [](http::ErrorKind kind) {
    return kind == http::ErrorKind::Connect || kind == http::ErrorKind::Resolve ||
           kind == http::ErrorKind::Timeout;
  };
  if (error.kind == EngineError::Kind::Api && error.api) {
    return error.api->kind() == api::ApiError::Kind::Http && reachability(error.api->transport_kind());
  }
  if (error.kind == EngineError::Kind::Storage && error.storage) {
    return error.storage->kind == storage::StorageError::Kind::Http && reachability(error.storage->transport);
  }
  return false;
}

// Runs with the mutex held. wake_at_ is the queue length that should wake a waiting reader; it is
// SIZE_MAX when no reader waits, so pushes then skip the notify.
void ProgressChannel::push(BackupProgress message) {
  queue_.push_back(std::move(message));
  if (queue_.size() >= wake_at_) arrived_.notify_one();
}

// Runs with the mutex held, and frees any senders blocked on a full queue.
void ProgressChannel::take_all(std::vector<BackupProgress>& out) {
  out.insert(out.end(), std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  if (senders_waiting_ > 0) room_.notify_all();
}

// Blocks while the queue is full; once receiving is closed, both waiting and new messages are
// dropped without error.
void ProgressChannel::send(BackupProgress message) {
  std::unique_lock lock(mutex_);
  if (!receiving_closed_ && queue_.size() >= capacity_) {
    ++senders_waiting_;
    room_.wait(lock, [&] { return receiving_closed_ || queue_.size() < capacity_; });
    --senders_waiting_;
  }
  if (receiving_closed_) return;
  push(std::move(message));
}

// Never blocks; a message is dropped when the queue is full or receiving is closed.
void ProgressChannel::try_send(BackupProgress message) {
  std::lock_guard lock(mutex_);
  if (receiving_closed_ || queue_.size() >= capacity_) return;
  push(std::move(message));
}

// Messages still queued are delivered after close_sending; nullopt comes only once sending is
// closed and the queue is empty.
std::optional<BackupProgress> ProgressChannel::receive() {
  std::unique_lock lock(mutex_);
  wake_at_ = 1;
  arrived_.wait(lock, [&] { return sending_closed_ || !queue_.empty(); });
  wake_at_ = SIZE_MAX;
  if (queue_.empty()) return std::nullopt;
  BackupProgress message = std::move(queue_.front());
  queue_.pop_front();
  if (senders_waiting_ > 0) room_.notify_all();
  return message;
}

// Waits for the first message, then for up to gather lets more build up until the queue is half
// full, so the reader wakes less often. With capacity 64, the window ends at 32 queued messages.
// It returns false only when sending is closed and nothing is left.
bool ProgressChannel::receive_all(std::vector<BackupProgress>& out, std::chrono::milliseconds gather) {
  std::unique_lock lock(mutex_);
  wake_at_ = 1;
  arrived_.wait(lock, [&] { return sending_closed_ || !queue_.empty(); });
  if (gather.count() > 0 && !sending_closed_) {
    // Real time, not the Clock: the window only spares wake-ups, and a closing
    // or a half-full queue ends it at once.
    wake_at_ = std::max<std::size_t>(capacity_ / 2, 1);
    arrived_.wait_for(lock, gather, [&] { return sending_closed_ || queue_.size() >= wake_at_; });
  }
  wake_at_ = SIZE_MAX;
  if (queue_.empty()) return false;
  take_all(out);
  return true;
}

void ProgressChannel::close_sending() {
  std::lock_guard lock(mutex_);
  sending_closed_ = true;
  arrived_.notify_all();
}

// Discards queued messages and wakes blocked senders, which then return without enqueuing.
void ProgressChannel::close_receiving() {
  std::lock_guard lock(mutex_);
  receiving_closed_ = true;
  queue_.clear();
  arrived_.notify_all();
  room_.notify_all();
}

// cancel may be null, meaning never cancelled; the clock's address is kept and handed to storage,
// so the clock must outlive the engine.
BackupEngine::BackupEngine(api::ApiClient api, crypto::Key account_key, const std::atomic<bool>* cancel,
                           Clock& clock, http::ClientOptions storage_options)
    : api_(std::move(api)),
      account_key_(std::move(account_key)),
      cancel_(cancel),
      clock_(&clock),
      storage_(clock, std::move(storage_options)) {}

std::expected<void, EngineError> BackupEngine::check_cancelled() const {
  // A relaxed load is enough, because the flag is only polled and no other data is published
  // through it.
  if (cancel_ != nullptr && cancel_->load(std::memory_order_relaxed)) {
    return std::unexpected(EngineError::cancelled());
  }
  return {};
}

// Depends only on path, offset and length, not content: "a/b", 0 and 4096 always hash the text
// "a/b:0:4096".
std::string local_chunk_id(std::string_view relative_path, std::uint64_t offset, std::uint64_t length) {
  return crypto::sha256_hex(fmt::format("{}:{}:{}", relative_path, offset, length));
}

// Hashes each record as path, 0x00, size, mtime (negatives clamped to 0), the optional hash, 0x00,
// then each chunk's local id, offset and length, and finally 0xFF. Record order and this layout
// both determine the result.
std::string manifest_hash(const std::vector<ManifestRecord>& records) {
  crypto::Sha256 hash;
  {
    BufferedDigest feed(hash);
    for (const auto& record : records) {
      feed.text(record.path);
      feed.byte(0x00);
      feed.u64(record.size);
      feed.u64(static_cast<std::uint64_t>(std::max<std::int64_t>(record.mtime, 0)));
      if (record.hash) feed.text(*record.hash);
      feed.byte(0x00);
      for (const auto& chunk : record.chunks) {
        feed.text(chunk.local_id);
        feed.u64(chunk.offset);
        feed.u64(chunk.length);
      }
      feed.byte(0xFF);
    }
  }
  // The feed's destructor has flushed the last buffered bytes by this point, so finish sees all of
  // them.
  return to_hex(hash.finish());
}

// Worst-case sealed length: nonce room, the encoder's bound and the tag; callers size body buffers
// with this.
std::size_t sealed_size_bound(std::size_t length) {
  return crypto::kNonceSize + chunking::encoded_size_bound(length) + crypto::kTagSize;
}

std::expected<void, EngineError> read_checked_chunk(const ChunkUploadJob& job, const BackupEngine& engine,
                                                    std::span<std::uint8_t> plain) {
  if (auto ok = engine.check_cancelled(); !ok) return ok;
  // plain must hold at least job.length bytes, and exactly that many are read.
  const auto chunk = plain.first(static_cast<std::size_t>(job.length));
  if (auto read = chunking::read_chunk_to(job.path, job.offset, chunk); !read) {
    return std::unexpected(EngineError::of(EngineError::Kind::Chunking, read.error().message()));
  }
  const crypto::Digest digest = crypto::sha256_digest(chunk);
  // A file edited since the chunk was planned no longer matches, and is reported with a request to
  // retry instead of being uploaded.
  if (to_hex(digest) != job.hash) {
    return std::unexpected(EngineError::protocol(fmt::format(
        "{} changed while it was being backed up (chunk at offset {} no longer matches); retry the backup",
        utf8_of(job.path), job.offset)));
  }
  return {};
}

std::expected<std::size_t, EngineError> encode_and_seal_chunk(const ChunkUploadJob& job, const BackupEngine& engine,
                                                              std::span<const std::uint8_t> plain,
                                                              std::span<std::uint8_t> body) {
  auto planned_digest = from_hex(job.hash);
  // The planned hash must decode to 32 bytes, because it feeds the chunk key derivation.
  if (!planned_digest || planned_digest->size() != 32) {
    return std::unexpected(EngineError::protocol(fmt::format("chunk hash is not valid hex: {}", job.hash)));
  }
  // Checked before encoding so the encoder and the in-place seal never run past the buffer.
  if (body.size() < sealed_size_bound(plain.size())) {
    return std::unexpected(EngineError::of(EngineError::Kind::Chunking, "sealed body buffer too small"));
  }
  const auto& settings = engine.settings();
  // Encoded straight into the body after the nonce's room, and sealed where it lies.
  auto encoded = chunking::encode_chunk_to(plain, settings.compression_enabled, settings.compression_level,
                                           body.subspan(crypto::kNonceSize));
  if (!encoded) return std::unexpected(EngineError::of(EngineError::Kind::Chunking, encoded.error().message()));
  // Layout: kNonceSize bytes of room, the encoded bytes, then kTagSize bytes, sealed together over
  // that span.
  const std::size_t sealed = crypto::kNonceSize + *encoded + crypto::kTagSize;
  // The key comes from the account key and the plaintext digest, so identical chunks get the same
  // key.
  const crypto::Key chunk_key = crypto::derive_chunk_key(engine.account_key(), *planned_digest);
  if (auto ok = crypto::seal_chunk_in_place(chunk_key.bytes(), body.first(sealed)); !ok) {
    return std::unexpected(EngineError::of(EngineError::Kind::Crypto, std::string(crypto::message(ok.error()))));
  }
  return sealed;
}

std::expected<void, EngineError> upload_chunk(const ChunkUploadJob& job, const BackupEngine& engine,
                                              UploadShared& shared, std::span<std::uint8_t> plain,
                                              std::span<std::uint8_t> room) {
  // plain receives the plaintext and room receives the sealed body; both are caller buffers reused
  // across the three steps.
  if (auto checked = read_checked_chunk(job, engine, plain); !checked) return checked;
  auto sealed = encode_and_seal_chunk(job, engine, plain.first(static_cast<std::size_t>(job.length)), room);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return send_chunk(job, engine, shared, room.first(*sealed));
}

std::expected<void, EngineError> send_chunk(const ChunkUploadJob& job, const BackupEngine& engine,
                                            UploadShared& shared, std::span<const std::uint8_t> body) {
  // X-Chunk-Hash is the hash of the sealed body, not of the plaintext.
  const std::string body_hash = crypto::sha256_hex(body);
  std::string url = job.chunk_url;
  std::string method = job.method;
  std::map<std::string, std::string> target_headers = job.headers;
  bool stored = false;
  unsigned transient = 0;  // tries repeated after a 429, a 5xx or a reset; they count apart from the renewals
  const auto pause_before_retry = [&](std::optional<std::uint64_t> retry_after) {
    return storage::pause_unless_cancelled(engine.clock(), storage::transient_pause(retry_after, transient++),
                                           &shared.abandon);
  };
  // At most three counted attempts. Transient retries undo their increment, so kTransientRetries
  // bounds them instead. A 401 or 403 renews only on the first two attempts, and a renewal that
  // reports Stored ends the loop without sending again.
  for (int attempt = 0; attempt < 3 && !stored; ++attempt) {
    const std::string verb = trimmed_upper(method);
    // The method is rejected, before any request, when it fails the HTTP check or is empty after
    // trimming.
    if (auto valid = http::check_method(verb); !valid || verb.empty()) {
      return std::unexpected(EngineError::from_storage(storage::StorageError::upload(fmt::format(
          "unsupported upload method {}: {}", method, valid ? "empty method" : valid.error().text))));
    }
    http::Headers headers{{"Content-Type", "application/octet-stream"}, {"X-Chunk-Hash", body_hash}};
    for (const auto& [name, value] : target_headers) {
      // Target headers named X-Chunk-Hash in any case are dropped, so the computed hash cannot be
      // overridden.
      if (!iequals(name, "X-Chunk-Hash")) headers.add(name, value);
    }
    auto answer = engine.storage().send(verb, url, std::move(headers), body, &shared.abandon);
    if (!answer) {
      // A cancelled transfer is reported as cancellation only when the engine's flag is set; one
      // caused by the abandon flag alone falls through to the checks below.
      if (answer.error().transport == http::ErrorKind::Cancelled && !engine.check_cancelled()) {
        return std::unexpected(EngineError::cancelled());
      }
      if (storage::is_transient_failure(answer.error()) && transient < storage::kTransientRetries &&
          pause_before_retry(std::nullopt)) {
        --attempt;
        continue;
      }
      // A failure that happens while cancelling is reported as cancellation rather than as the
      // storage error.
      if (auto ok = engine.check_cancelled(); !ok) return ok;
      return std::unexpected(EngineError::from_storage(std::move(answer.error())));
    }
    if (answer->is_success()) break;
    const std::string text = fmt::format("{} {}", http::status_with_reason(answer->status), answer->body);
    if (storage::is_transient_status(answer->status) && transient < storage::kTransientRetries) {
      // A pause that returns false, because the upload was abandoned or cancelled, ends the upload
      // with the status text.
      if (!pause_before_retry(storage::retry_after_of(answer->headers))) {
        if (auto ok = engine.check_cancelled(); !ok) return ok;
        return std::unexpected(EngineError::from_storage(storage::StorageError::upload(text)));
      }
      --attempt;
      continue;
    }
    if ((answer->status == 401 || answer->status == 403) && attempt < 2) {
      auto renewed = renew_target(job, engine, shared.snapshot_id, url, method, target_headers);
      if (!renewed) return std::unexpected(std::move(renewed.error()));
      stored = *renewed == Renewal::Stored;
      continue;
    }
    return std::unexpected(EngineError::from_storage(storage::StorageError::upload(text)));
  }
  // A cancellation that arrives after a successful upload is still reported as cancelled, and the
  // chunk is not counted.
  if (auto ok = engine.check_cancelled(); !ok) return ok;
  // The counters are atomics shared by workers, so fetch_add plus the increment gives this
  // worker's new total; the blocking send makes uploads wait whenever the progress channel is
  // full.
  const std::uint64_t chunks = shared.chunks_done.fetch_add(1) + 1;
  const std::uint64_t bytes = shared.bytes_done.fetch_add(job.size) + job.size;
  if (shared.progress) {
    shared.progress->send({BackupProgress::Uploading{chunks, shared.chunks_total, bytes,
                                                     shared.bytes_total, shared.files_total}});
  }
  return {};
}

}  // namespace ormavel::core::backup
