// The cloud API client: base URL, bearer authorization, retry after rate
// limiting and the token refresh that every client of the daemon shares.
//
// An `ApiClient` is a cheap value built per use (one run, one restore, one
// request). Its token cells and refresh lock are shared handles: clients
// joined with `with_shared_auth` see one token pair and, between them, send at
// most one refresh at a time. A client may be used from several threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "ormavel/core/api/error.h"
#include "ormavel/core/clock.h"
#include "ormavel/core/http/client.h"
#include "ormavel/core/locks/lock_rank.h"

namespace ormavel::core::api {

inline constexpr std::chrono::seconds kApiTimeout{30};
inline constexpr unsigned kMaxRateLimitRetries = 6;
inline constexpr std::chrono::seconds kMaxRateLimitDelay{60};

// One token as every client sharing it sees it. Thread-safe. `rank` places
// the cell's lock in its owner's lock order (unchecked by default).
class TokenCell {
 public:
  explicit TokenCell(std::optional<std::string> value = std::nullopt,
                     lock_rank::Rank rank = lock_rank::kUnranked)
      : mutex_(rank), value_(std::move(value)) {}

  std::optional<std::string> get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void set(std::optional<std::string> value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable RankedSharedMutex mutex_;
  std::optional<std::string> value_;
};

using SharedTokenCell = std::shared_ptr<TokenCell>;
// Held for the whole of a token refresh.
using RefreshLock = std::shared_ptr<RankedMutex>;

class ApiClient {
 public:
  const std::string& base_url() const { return base_url_; }
  // base_url + "/" + path; `path` carries its own query.
  std::string url(std::string_view path) const;

  const std::optional<std::string>& access_token() const { return access_token_; }
  const std::optional<std::string>& refresh_token() const { return refresh_token_; }
  const std::optional<std::string>& language() const { return language_; }
  const SharedTokenCell& access_token_cell() const { return access_token_cell_; }
  const SharedTokenCell& refresh_token_cell() const { return refresh_token_cell_; }
  const RefreshLock& refresh_lock() const { return refresh_lock_; }
  // The transport itself, for calls that bypass the request operations.
  const http::Client& http_client() const { return http_; }

  // Sets both tokens and gives the client new cells holding copies of them.
  ApiClient with_tokens(std::string access, std::string refresh) const;
  // Joins the daemon's shared cells and lock; the token fields stay.
  ApiClient with_shared_auth(SharedTokenCell access, SharedTokenCell refresh,
                             RefreshLock lock) const;
  ApiClient with_language(std::optional<std::string> language) const;
  // The clock through which waits between retries pass; the system clock by default.
  ApiClient with_clock(Clock& clock) const;
  // Called after every token refresh this client made (the service rotates the
  // refresh token, so the new pair must be stored at once), outside the refresh lock.
  ApiClient with_refresh_listener(std::function<void()> listener) const;
  // Every request of this client, and every wait after a 429 answer, stops
  // within a second once `*flag` turns true (HTTP error of kind Cancelled).
  // The flag must outlive the client; the token refresh is not cut short.
  ApiClient with_cancel(const std::atomic<bool>* flag) const;
  // A 2xx answer longer than `bytes` fails (HTTP error of kind BodyTooLarge)
  // as soon as it passes the bound, before any of it is parsed.
  ApiClient with_answer_cap(std::size_t bytes) const;

  // Request operations. Each refuses with AuthRequired, sending nothing, when
  // the client has no access token; every answer that the retry and refresh
  // rules do not consume is returned whatever its status (see require_success).
  // Bodies are JSON text.
  [[nodiscard]] std::expected<http::Response, ApiError> api_get(std::string url) const;
  [[nodiscard]] std::expected<http::Response, ApiError> api_post(
      std::string url, std::string body, std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;
  [[nodiscard]] std::expected<http::Response, ApiError> api_put(std::string url, std::string body) const;
  [[nodiscard]] std::expected<http::Response, ApiError> api_patch(std::string url, std::string body) const;
  [[nodiscard]] std::expected<http::Response, ApiError> api_delete(std::string url) const;

  // Sends `request` (its Authorization replaced by the shared access token at
  // every attempt), waits and resends after up to six 429 answers, refreshes
  // the token pair once after a 401.
  [[nodiscard]] std::expected<http::Response, ApiError> send_with_retry(const http::Request& request) const;

 private:
  friend std::expected<ApiClient, ApiError> new_api_client(std::string_view api_url);
  ApiClient(std::string base_url, http::Client http);

  http::Request request_template(std::string method, std::string url,
                                 std::optional<std::string> body) const;
  [[nodiscard]] std::expected<http::Response, ApiError> send_authorized(http::Request request) const;
  [[nodiscard]] std::expected<void, ApiError> refresh_tokens(const std::string& token_sent) const;
  // Sleeps `delay` on the clock; false as soon as the cancel flag is seen.
  bool wait_unless_cancelled(Clock::Duration delay) const;

  std::string base_url_;
  std::optional<std::string> access_token_;
  std::optional<std::string> refresh_token_;
  std::optional<std::string> language_;
  http::Client http_;
  SharedTokenCell access_token_cell_;
  SharedTokenCell refresh_token_cell_;
  RefreshLock refresh_lock_;
  Clock* clock_;
  std::function<void()> refresh_listener_;
  const std::atomic<bool>* cancel_ = nullptr;
  std::optional<std::size_t> answer_cap_;
};

// A client for `api_url` (normalised) with no tokens, its own cells and lock,
// and the 30-second total limit per request.
[[nodiscard]] std::expected<ApiClient, ApiError> new_api_client(std::string_view api_url);

// https anywhere, http only to a loopback host; "/v1" appended unless the path
// already ends in "/v1" or holds "/v1/". Refusals are InvalidResponse.
[[nodiscard]] std::expected<std::string, ApiError> normalize_api_base_url(std::string_view api_url);

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ (upper-case hex).
std::string encode_uri_component(std::string_view text);

// A Retry-After value in whole seconds; none for dates, signs, fractions,
// blanks, empty text or more than 64 bits.
std::optional<std::uint64_t> parse_retry_after(std::string_view value);
// The wait before retry number `retries_so_far` + 1: Retry-After when it
// reads, else 2^min(retries_so_far, 5) s; never more than 60 s.
std::chrono::seconds rate_limit_delay(const http::Headers& headers, unsigned retries_so_far);

// The answer of one send: a transport failure is Http; a body that breaks off
// after the head fails a 2xx answer ("Failed to read response body: ...") and
// leaves any other status with an empty body.
[[nodiscard]] std::expected<http::Response, ApiError> read_answer(std::expected<http::Response, http::Error> sent);

// Passes a 2xx answer through; turns any other status into its ApiError.
[[nodiscard]] std::expected<http::Response, ApiError> require_success(std::expected<http::Response, ApiError> answer);

// For a 2xx body that does not read as the expected record: logs a warning
// with a redacted 800-character preview and returns the InvalidResponse.
ApiError parse_failure(std::string_view url, std::string_view reader_error,
                       std::string_view body);

}  // namespace ormavel::core::api
