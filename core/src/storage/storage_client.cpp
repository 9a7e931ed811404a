/*
 * Wraps an HTTP client for storage transfers. It adds a bearer token, lengthens each request's
 * timeout by the time a bandwidth limit needs for its body, and paces bytes through a RateLimiter
 * shared by copies of the client. Failures become StorageError values, and the transient helpers
 * use their kind to decide on a retry and how long to pause; pauses are sliced so cancel or stop
 * flags are seen about every 50 ms. with_bandwidth_limit and with_access_token return modified
 * copies and leave the client unchanged.
 */
#include "ormavel/core/storage/storage_client.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "ormavel/core/api/client.h"

namespace ormavel::core::storage {
namespace {

constexpr auto kCancelPoll = std::chrono::milliseconds(50);

// Waits until `until` on `clock`, in short slices so a cancel is seen soon.
bool wait_until(Clock& clock, Clock::SteadyTime until, const std::atomic<bool>* cancel) {
  for (;;) {
    // Cancel is checked before the clock, so a set flag returns false even after the deadline has
    // passed.
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return false;
    const auto now = clock.steady_now();
    if (now >= until) return true;
    clock.sleep_for(std::min<Clock::Duration>(until - now, kCancelPoll));
  }
}

}  // namespace

bool is_transient_status(unsigned status) { return status == 429 || (status >= 500 && status <= 599); }

bool is_transient_failure(const StorageError& error) {
  if (error.kind == StorageError::Kind::Download) return is_transient_status(error.status);
  // Upload errors are never transient. An Http error counts only when the connection failed or the
  // answer broke off.
  return error.kind == StorageError::Kind::Http &&
         (error.transport == http::ErrorKind::Connect || error.transport == http::ErrorKind::BrokenAnswer);
}

std::optional<std::uint64_t> retry_after_of(const http::Headers& headers) {
  if (auto header = headers.get("Retry-After")) return api::parse_retry_after(*header);
  return std::nullopt;
}

Clock::Duration transient_pause(std::optional<std::uint64_t> retry_after, unsigned retries_so_far) {
  // Without Retry-After the pause doubles per retry and stops growing at 4 seconds: retries 0, 1,
  // 2 and later give 1, 2, 4 and 4 s. Either way it is capped at kMaxTransientPause, and a
  // Retry-After of 0 gives no pause.
  const std::uint64_t seconds = retry_after.value_or(std::uint64_t{1} << std::min(retries_so_far, 2u));
  return std::chrono::seconds(std::min<std::uint64_t>(seconds, kMaxTransientPause.count()));
}

bool pause_unless_cancelled(Clock& clock, Clock::Duration pause, const std::atomic<bool>* cancel,
                            const std::atomic<bool>* stop) {
  // The deadline is fixed once, so time spent between slices is not added to the pause.
  const auto until = clock.steady_now() + pause;
  for (;;) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return false;
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return false;
    const auto now = clock.steady_now();
    if (now >= until) return true;
    clock.sleep_for(std::min<Clock::Duration>(until - now, kCancelPoll));
  }
}

std::string StorageError::message() const {
  switch (kind) {
    case Kind::Http: return fmt::format("HTTP error: {}", text);
    case Kind::Upload: return fmt::format("Upload failed: {}", text);
    case Kind::Download: return fmt::format("Download failed: {}", text);
  }
  // Reached only for a kind value outside the enumerators.
  return text;
}

RateLimiter::RateLimiter(double bytes_per_second, Clock& clock)
    : bytes_per_second_(std::clamp(std::isfinite(bytes_per_second) ? bytes_per_second
                                                                   : kMinBytesPerSecond,
                                   kMinBytesPerSecond, kMaxBytesPerSecond)),
      clock_(clock),
      next_free_(clock.steady_now()) {}

Clock::Duration RateLimiter::piece_time(std::uint64_t len) const {
  // Example: 500,000 bytes at 1,000,000 bytes per second take 0.5 s, unless kMaxPieceWait is
  // shorter.
  const double seconds = std::min(static_cast<double>(len) / bytes_per_second_,
                                  static_cast<double>(kMaxPieceWait.count()));
  return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds));
}

Clock::Duration RateLimiter::transfer_time(std::uint64_t bytes) const {
  // Full pieces and the remainder are timed separately, each with its own cap, so a long body is
  // not cut down to a single cap.
  const std::uint64_t pieces = bytes / http::kPacedPieceSize;
  return piece_time(http::kPacedPieceSize) * static_cast<std::int64_t>(pieces) +
         piece_time(bytes % http::kPacedPieceSize);
}

Clock::SteadyTime RateLimiter::reserve(std::uint64_t len) {
  std::lock_guard lock(mutex_);
  // Reservations queue back to back under the mutex, so every transfer sharing this limiter shares
  // one rate. Idle time is not saved up, because a start in the past is moved to now.
  const auto start = std::max(clock_.steady_now(), next_free_);
  next_free_ = start + piece_time(len);
  // The returned time is when this piece's share ends, and the caller waits until then.
  return next_free_;
}

bool RateLimiter::reserve_bandwidth(std::uint64_t len, const std::atomic<bool>* cancel) {
  // A cancelled wait returns false but leaves the reservation booked, so later pieces still queue
  // behind it.
  return wait_until(clock_, reserve(len), cancel);
}

StorageClient::StorageClient(Clock& clock, http::ClientOptions options)
    : http_([&] {
        // Any timeout already set in options is replaced by kStorageTimeout.
        options.timeout = kStorageTimeout;
        return http::Client(std::move(options));
      }()),
      clock_(&clock) {}

StorageClient StorageClient::with_bandwidth_limit(std::optional<float> mbps) const {
  StorageClient copy = *this;
  copy.limiter_.reset();
  if (mbps && *mbps > 0 && std::isfinite(*mbps)) {
    // The value times one million is the byte rate, so 2.5 gives 2,500,000 bytes per second. A
    // missing, non-positive or non-finite value leaves the copy unlimited. Copies made from the
    // result share its limiter.
    copy.limiter_ = std::make_shared<RateLimiter>(static_cast<double>(*mbps) * 1'000'000.0, *clock_);
  }
  return copy;
}

StorageClient StorageClient::with_access_token(std::optional<std::string> token) const {
  StorageClient copy = *this;
  // nullopt removes the token from the copy.
  copy.access_token_ = std::move(token);
  return copy;
}

std::chrono::milliseconds StorageClient::timeout_for(std::uint64_t body_bytes) const {
  std::chrono::milliseconds timeout = kStorageTimeout;
  if (limiter_) {
    // With a limiter, the timeout is kStorageTimeout plus the body's transfer_time rounded up to
    // whole milliseconds. Without one, it is kStorageTimeout alone.
    timeout += std::chrono::ceil<std::chrono::milliseconds>(limiter_->transfer_time(body_bytes));
  }
  return timeout;
}

std::expected<http::Response, StorageError> StorageClient::send(
    std::string method, std::string url, http::Headers headers,
    std::span<const std::uint8_t> body, const std::atomic<bool>* cancel) const {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  // The token is set after the caller's headers are taken in.
  if (access_token_) request.headers.set("Authorization", "Bearer " + *access_token_);
  request.body_view = body;
  request.timeout = timeout_for(body.size());
  request.cancel = cancel;
  if (limiter_) {
    // The lambda holds its own shared_ptr to the limiter, so the limiter lives as long as the
    // request even if this client copy goes away.
    request.pace = [limiter = limiter_, cancel](std::size_t n) {
      return limiter->reserve_bandwidth(n, cancel);
    };
  }
  auto sent = http_.send(request);
  // Only transport failures become errors here; a response with any status is returned for the
  // caller to check.
  if (!sent) return std::unexpected(StorageError::http(std::move(sent.error())));
  return std::move(*sent);
}

std::expected<void, StorageError> StorageClient::fetch(const std::string& url,
                                                      const std::map<std::string, std::string>& headers,
                                                      std::optional<std::size_t> max_body_bytes,
                                                      std::string& body, const std::atomic<bool>* cancel,
                                                      const std::atomic<bool>* stop) const {
  http::Request request;
  request.url = url;
  for (const auto& [name, value] : headers) request.headers.add(name, value);
  if (access_token_) request.headers.set("Authorization", "Bearer " + *access_token_);
  request.cancel = cancel;
  request.stop = stop;
  request.max_body_bytes = max_body_bytes;
  request.body_into = &body;
  if (limiter_) {
    request.pace = [limiter = limiter_, cancel](std::size_t n) {
      return limiter->reserve_bandwidth(n, cancel);
    };
  }
  auto sent = http_.send(request);
  if (!sent) {
    // A failure status seen before the body broke off is still the status's failure.
    if (sent.error().status != 0 && (sent.error().status < 200 || sent.error().status > 299)) {
      StorageError refused = StorageError::download(http::status_with_reason(sent.error().status));
      refused.status = sent.error().status;
      return std::unexpected(std::move(refused));
    }
    return std::unexpected(StorageError::http(std::move(sent.error())));
  }
  if (!sent->is_success()) {
    StorageError refused = StorageError::download(http::status_with_reason(sent->status));
    refused.status = sent->status;
    // Retry-After is read only from a complete response, since only that result carries headers
    // here.
    refused.retry_after = retry_after_of(sent->headers);
    return std::unexpected(std::move(refused));
  }
  return {};
}

std::expected<std::string, StorageError> StorageClient::storage_fetch(
    const std::string& url, const std::map<std::string, std::string>& headers,
    const std::atomic<bool>* cancel) const {
  std::string body;
  // No size limit and no stop flag apply, so the whole body is collected in memory.
  auto fetched = fetch(url, headers, std::nullopt, body, cancel, nullptr);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  return body;
}

std::expected<void, StorageError> StorageClient::storage_fetch_into(
    const std::string& url, const std::map<std::string, std::string>& headers, std::size_t max_body_bytes,
    std::string& body, const std::atomic<bool>* cancel, const std::atomic<bool>* stop) const {
  return fetch(url, headers, max_body_bytes, body, cancel, stop);
}

}  // namespace ormavel::core::storage
