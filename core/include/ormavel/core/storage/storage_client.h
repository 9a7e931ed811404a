// The client of the storage endpoints that the service assigns per chunk:
// uploads and downloads of chunk bodies with the endpoint's own headers and
// no bearer token (unless one is given), a total time limit on every
// exchange, and optional bandwidth pacing shared by every transfer that holds
// the same limiter. Copies share the connection pool and the limiter; a client
// may be used from any number of threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ormavel/core/clock.h"
#include "ormavel/core/http/client.h"

namespace ormavel::core::storage {

inline constexpr std::chrono::seconds kStorageTimeout{300};

struct StorageError {
  enum class Kind { Http, Upload, Download };
  Kind kind = Kind::Http;
  std::string text;
  // The transport failure's kind, for Http.
  http::ErrorKind transport = http::ErrorKind::Other;
  // For a Download refused by its status: the status and the answer's Retry-After in whole seconds.
  std::uint16_t status = 0;
  std::optional<std::uint64_t> retry_after;

  static StorageError http(http::Error error) {
    StorageError out = of(Kind::Http, std::move(error.text));
    out.transport = error.kind;
    return out;
  }
  static StorageError upload(std::string text) { return of(Kind::Upload, std::move(text)); }
  static StorageError download(std::string text) { return of(Kind::Download, std::move(text)); }
  static StorageError of(Kind kind, std::string text) {
    StorageError out;
    out.kind = kind;
    out.text = std::move(text);
    return out;
  }

  // "HTTP error: …", "Upload failed: …" or "Download failed: …".
  std::string message() const;
};

// Storage services answer 429 and 5xx under load and now and then drop a
// connection, and expect the client to come back: such a try is repeated at
// most kTransientRetries times, after transient_pause each.
inline constexpr unsigned kTransientRetries = 3;
inline constexpr std::chrono::seconds kMaxTransientPause{5};

// 429 or any 5xx.
bool is_transient_status(unsigned status);
// A connection refused, an answer that broke off (a reset), or a download
// refused with a transient status.
bool is_transient_failure(const StorageError& error);
// The Retry-After header in whole seconds, when there is one that reads.
std::optional<std::uint64_t> retry_after_of(const http::Headers& headers);
// The pause before transient retry number `retries_so_far` + 1: the answer's
// Retry-After when given, else 1 s, 2 s, 4 s; never more than kMaxTransientPause.
Clock::Duration transient_pause(std::optional<std::uint64_t> retry_after, unsigned retries_so_far);
// Waits `pause` on `clock` in short slices; false, within about 50 ms, once
// `cancel` or `stop` (either may be null) is set.
bool pause_unless_cancelled(Clock& clock, Clock::Duration pause, const std::atomic<bool>* cancel,
                            const std::atomic<bool>* stop = nullptr);

// Pacing of bytes to one rate. Each reservation starts where the previous one
// ended, or now when that lies in the past (idle time earns no credit), and
// the caller waits until its own piece's transfer time has passed. The rate is
// clamped to [kMinBytesPerSecond, kMaxBytesPerSecond] and one piece never waits
// longer than kMaxPieceWait, so no limit overflows the clock, divides by zero
// or stalls a transfer for good. Thread-safe; the lock is never held while waiting.
class RateLimiter {
 public:
  static constexpr double kMinBytesPerSecond = 1'000.0;
  static constexpr double kMaxBytesPerSecond = 1e15;
  static constexpr std::chrono::seconds kMaxPieceWait{3600};

  RateLimiter(double bytes_per_second, Clock& clock);

  double bytes_per_second() const { return bytes_per_second_; }
  // The time `bytes` take at this rate (each piece of at most
  // http::kPacedPieceSize counted alone, as reserve_bandwidth would).
  Clock::Duration transfer_time(std::uint64_t bytes) const;

  // Reserves `len` bytes and returns the instant at which they may leave.
  Clock::SteadyTime reserve(std::uint64_t len);
  // Reserves `len` bytes and waits until they may leave. Returns false, at
  // once or within about 50 ms, when `cancel` is set.
  bool reserve_bandwidth(std::uint64_t len, const std::atomic<bool>* cancel = nullptr);

 private:
  Clock::Duration piece_time(std::uint64_t len) const;

  const double bytes_per_second_;
  Clock& clock_;
  std::mutex mutex_;
  Clock::SteadyTime next_free_;
};

class StorageClient {
 public:
  explicit StorageClient(Clock& clock = system_clock(), http::ClientOptions options = {});

  // The client with a limiter when `mbps` (megabytes of 1,000,000 bytes per
  // second) is present, above zero and finite; without one otherwise.
  StorageClient with_bandwidth_limit(std::optional<float> mbps) const;
  StorageClient with_access_token(std::optional<std::string> token) const;

  const std::shared_ptr<RateLimiter>& limiter() const { return limiter_; }
  Clock& clock() const { return *clock_; }

  // The total time limit of one exchange of `body_bytes`: kStorageTimeout,
  // plus the pacing time of the body when paced, so pacing alone never runs
  // a transfer out of time.
  std::chrono::milliseconds timeout_for(std::uint64_t body_bytes) const;

  // Sends `body` with `method` to `url`; any answer status is returned. The
  // body goes in paced pieces when the client has a limiter. Cancelled
  // (StorageError Http) soon after `cancel` is set.
  std::expected<http::Response, StorageError> send(std::string method, std::string url,
                                                   http::Headers headers,
                                                   std::span<const std::uint8_t> body,
                                                   const std::atomic<bool>* cancel) const;

  // GET `url` with `headers`: the whole 2xx body, "Download failed: {status
  // with reason}" for any other status, or the transport failure. Pieces
  // received are paced when the client has a limiter.
  std::expected<std::string, StorageError> storage_fetch(
      const std::string& url, const std::map<std::string, std::string>& headers,
      const std::atomic<bool>* cancel = nullptr) const;
  // The same into `body` (cleared first, capacity kept); a 2xx body longer
  // than `max_body_bytes` fails with the Http kind and the transport's
  // BodyTooLarge, having read at most that many bytes. `stop` ends the
  // transfer as `cancel` does.
  std::expected<void, StorageError> storage_fetch_into(const std::string& url,
                                                       const std::map<std::string, std::string>& headers,
                                                       std::size_t max_body_bytes, std::string& body,
                                                       const std::atomic<bool>* cancel = nullptr,
                                                       const std::atomic<bool>* stop = nullptr) const;

 private:
  std::expected<void, StorageError> fetch(const std::string& url, const std::map<std::string, std::string>& headers,
                                          std::optional<std::size_t> max_body_bytes, std::string& body,
                                          const std::atomic<bool>* cancel, const std::atomic<bool>* stop) const;

  http::Client http_;
  Clock* clock_;
  std::shared_ptr<RateLimiter> limiter_;
  std::optional<std::string> access_token_;
};

}  // namespace ormavel::core::storage
