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

  static StorageError http(http::Error error) {
    return {Kind::Http, std::move(error.text), error.kind};
  }
  static StorageError upload(std::string text) { return {Kind::Upload, std::move(text)}; }
  static StorageError download(std::string text) { return {Kind::Download, std::move(text)}; }

  // "HTTP error: …", "Upload failed: …" or "Download failed: …".
  std::string message() const;
};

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
