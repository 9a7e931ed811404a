/*
 * Builds and sends the service's JSON requests with a bearer token, and reads their answers into a
 * response or an ApiError. Each with_* method returns a changed copy; copies share the token cells
 * and the refresh lock unless with_tokens or with_shared_auth replaces them, so a refresh done
 * through one copy is seen by every copy sharing those cells. Every api_* call runs through
 * request_template, send_authorized and send_with_retry. send_with_retry reads the current access
 * token from its cell on each attempt, waits out 429 answers and refreshes the tokens at most once
 * on a 401. Other statuses come back as responses, and require_success turns non-2xx ones into
 * errors.
 */
#include "ormavel/core/api/client.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/core.h>

#include "ormavel/core/api/auth_wire.h"
#include "ormavel/core/api/redact.h"
#include "ormavel/core/http/url.h"
#include "ormavel/core/log_seam.h"

namespace ormavel::core::api {
namespace {

constexpr std::string_view kLogTarget = "ormavel_core::api::client";

// Trims ASCII white space only (space, tab, newline, CR, form feed, vertical tab); other Unicode
// spaces are kept.
std::string_view trim_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Header values may hold tab but no other control byte.
bool is_valid_header_value(std::string_view value) {
  // Rejects CR, LF and every other control byte except tab, so a token holding one fails here with
  // an error instead of reaching the transport as a header.
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

// How often a wait between retries looks at the cancel flag.
constexpr std::chrono::milliseconds kCancelPoll{250};

// Built as a transport error of kind Cancelled, so a cancelled wait looks to callers like a
// cancelled send.
ApiError cancelled() { return ApiError::http(http::Error{http::ErrorKind::Cancelled, "request cancelled"}); }

}  // namespace

// Without a cancel flag the whole delay is slept and the result is always true. With one, the
// delay is slept in slices of at most kCancelPoll, with the flag checked before each; 600 ms
// becomes 250, 250 and 100 ms. The final check reports a flag that was set during the last slice.
bool ApiClient::wait_unless_cancelled(Clock::Duration delay) const {
  if (cancel_ == nullptr) {
    clock_->sleep_for(delay);
    return true;
  }
  while (delay > Clock::Duration::zero()) {
    if (cancel_->load()) return false;
    const Clock::Duration step = std::min<Clock::Duration>(delay, kCancelPoll);
    clock_->sleep_for(step);
    delay -= step;
  }
  return !cancel_->load();
}

// Starts with empty token cells of its own and its own refresh lock, which with_tokens or
// with_shared_auth fill or replace. The clock defaults to the system clock until with_clock
// replaces it.
ApiClient::ApiClient(std::string base_url, http::Client http)
    : base_url_(std::move(base_url)),
      http_(std::move(http)),
      access_token_cell_(std::make_shared<TokenCell>()),
      refresh_token_cell_(std::make_shared<TokenCell>()),
      refresh_lock_(std::make_shared<RankedMutex>()),
      clock_(&system_clock()) {}

// The base URL is normalised first, so every later url() call appends to a checked base that ends
// in the version segment.
std::expected<ApiClient, ApiError> new_api_client(std::string_view api_url) {
  auto base = normalize_api_base_url(api_url);
  if (!base) return std::unexpected(base.error());
  http::ClientOptions options;
  options.timeout = kApiTimeout;
  return ApiClient(std::move(*base), http::Client(std::move(options)));
}

// Joins with exactly one slash, so `path` is given without a leading one, as the endpoint
// functions pass it.
std::string ApiClient::url(std::string_view path) const { return fmt::format("{}/{}", base_url_, path); }

// The copy gets fresh cells of its own, so a later refresh through it is not seen by the original
// or by its other copies. access_token_ is set as well, because send_authorized checks it before
// any cell is read.
ApiClient ApiClient::with_tokens(std::string access, std::string refresh) const {
  ApiClient client = *this;
  client.access_token_cell_ = std::make_shared<TokenCell>(access);
  client.refresh_token_cell_ = std::make_shared<TokenCell>(refresh);
  client.access_token_ = std::move(access);
  client.refresh_token_ = std::move(refresh);
  return client;
}

// Replaces the cells and the lock that send_with_retry and refresh_tokens use, so clients given
// the same three objects rotate one token pair and take turns refreshing it.
ApiClient ApiClient::with_shared_auth(SharedTokenCell access, SharedTokenCell refresh,
                                      RefreshLock lock) const {
  ApiClient client = *this;
  client.access_token_cell_ = std::move(access);
  client.refresh_token_cell_ = std::move(refresh);
  client.refresh_lock_ = std::move(lock);
  return client;
}

ApiClient ApiClient::with_language(std::optional<std::string> language) const {
  ApiClient client = *this;
  client.language_ = std::move(language);
  return client;
}

ApiClient ApiClient::with_cancel(const std::atomic<bool>* flag) const {
  ApiClient client = *this;
  client.cancel_ = flag;
  return client;
}

ApiClient ApiClient::with_answer_cap(std::size_t bytes) const {
  ApiClient client = *this;
  client.answer_cap_ = bytes;
  return client;
}

ApiClient ApiClient::with_clock(Clock& clock) const {
  ApiClient client = *this;
  client.clock_ = &clock;
  return client;
}

// The Authorization value set here is overwritten from the token cell on every attempt in
// send_with_retry. Accept-Language falls back to en, and Content-Type is added only when there is
// a body.
http::Request ApiClient::request_template(std::string method, std::string url,
                                          std::optional<std::string> body) const {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.add("Authorization", "Bearer " + access_token_.value_or(""));
  request.headers.add("Accept", "application/json");
  request.headers.add("Accept-Language", language_.value_or("en"));
  if (body) {
    if (!request.headers.contains("Content-Type")) {
      request.headers.add("Content-Type", "application/json");
    }
    request.body = std::move(*body);
  }
  return request;
}

// Fails with auth_required, without sending, when access_token_ was never set; the token actually
// sent is the one in the cell.
std::expected<http::Response, ApiError> ApiClient::send_authorized(http::Request request) const {
  if (!access_token_) return std::unexpected(ApiError::auth_required());
  return send_with_retry(request);
}

std::expected<http::Response, ApiError> ApiClient::api_get(std::string url) const {
  return send_authorized(request_template("GET", std::move(url), std::nullopt));
}

// Only POST takes a per-call timeout; an empty one leaves the request's timeout unset.
std::expected<http::Response, ApiError> ApiClient::api_post(
    std::string url, std::string body, std::optional<std::chrono::milliseconds> timeout) const {
  auto request = request_template("POST", std::move(url), std::move(body));
  request.timeout = timeout;
  return send_authorized(std::move(request));
}

std::expected<http::Response, ApiError> ApiClient::api_put(std::string url, std::string body) const {
  return send_authorized(request_template("PUT", std::move(url), std::move(body)));
}

std::expected<http::Response, ApiError> ApiClient::api_patch(std::string url,
                                                             std::string body) const {
  return send_authorized(request_template("PATCH", std::move(url), std::move(body)));
}

std::expected<http::Response, ApiError> ApiClient::api_delete(std::string url) const {
  return send_authorized(request_template("DELETE", std::move(url), std::nullopt));
}

// Each attempt starts from a fresh copy of `request`, so headers set in the loop never pile up
// across retries. A 429 is retried up to kMaxRateLimitRetries times after rate_limit_delay. A 401
// causes at most one refresh per call, so a second 401 is returned as an answer. Any other status,
// and a 429 past the limit, is returned for the caller to judge.
std::expected<http::Response, ApiError> ApiClient::send_with_retry(
    const http::Request& request) const {
  unsigned rate_limit_retries = 0;
  bool refreshed = false;
  for (;;) {
    http::Request attempt = request;
    // Read on every attempt, so the resend uses a token refreshed by this call or by any other
    // client sharing the cell.
    const auto token = access_token_cell_->get();
    if (!token) return std::unexpected(ApiError::auth_required());
    std::string authorization = "Bearer " + *token;
    if (!is_valid_header_value(authorization)) {
      return std::unexpected(ApiError::invalid_response("failed to parse header value"));
    }
    attempt.headers.set("Authorization", std::move(authorization));
    if (cancel_ != nullptr) attempt.cancel = cancel_;
    if (answer_cap_) attempt.max_body_bytes = answer_cap_;

    // A transport failure, or a 2xx whose body could not be read, ends the call at once; no retry
    // covers it.
    auto answer = read_answer(http_.send(attempt));
    if (!answer) return std::unexpected(answer.error());

    // The counter is raised only after the delay is computed, so without Retry-After the waits are
    // 1 s, 2 s, 4 s and so on.
    if (answer->status == 429 && rate_limit_retries < kMaxRateLimitRetries) {
      const auto delay = rate_limit_delay(answer->headers, rate_limit_retries);
      ++rate_limit_retries;
      if (!wait_unless_cancelled(delay)) return std::unexpected(cancelled());
      continue;
    }
    // The token that was sent is passed on, so refresh_tokens can tell whether another caller has
    // already replaced it.
    if (answer->status == 401 && !refreshed) {
      if (auto ok = refresh_tokens(*token); !ok) return std::unexpected(ok.error());
      refreshed = true;
      continue;
    }
    return std::move(*answer);
  }
}

// The lock makes refreshes among clients sharing it take turns: the first one does the exchange,
// and the others find the cell changed and return at once. The refresh request carries no bearer
// token, cancel flag or answer cap, and it is sent once. Both cells are set only after a
// successful parse, so a failed refresh leaves the old pair in place. The listener is called only
// after a real exchange.
std::expected<void, ApiError> ApiClient::refresh_tokens(const std::string& token_sent) const {
  {
    std::lock_guard lock(*refresh_lock_);
    // Someone else refreshed (or signed out) while this call waited: resend with what the cell holds.
    if (access_token_cell_->get() != token_sent) return {};
    const auto refresh = refresh_token_cell_->get();
    if (!refresh) return std::unexpected(ApiError::auth_required());

    http::Request request;
    request.method = "POST";
    request.url = base_url_ + "/auth/refresh";
    request.headers.add("Content-Type", "application/json");
    request.body = json::to_text(RefreshRequest{*refresh});
    auto answer = read_answer(http_.send(request));
    if (!answer) return std::unexpected(answer.error());
    if (!answer->is_success()) {
      return std::unexpected(api_error_from_status(answer->status, answer->body));
    }
    auto pair = parse_json_answer<Tokens>(*answer);
    if (!pair) return std::unexpected(pair.error());
    access_token_cell_->set(std::move(pair->access_token));
    refresh_token_cell_->set(std::move(pair->refresh_token));
  }
  // Outside the refresh lock: the listener may take locks of its own.
  if (refresh_listener_) refresh_listener_();
  return {};
}

ApiClient ApiClient::with_refresh_listener(std::function<void()> listener) const {
  ApiClient copy = *this;
  copy.refresh_listener_ = std::move(listener);
  return copy;
}

std::expected<std::string, ApiError> normalize_api_base_url(std::string_view api_url) {
  const auto text = trim_space(api_url);
  if (text.empty()) return std::unexpected(ApiError::invalid_response("API base URL is empty"));
  auto url = http::parse_absolute_url(text);
  if (!url) {
    return std::unexpected(ApiError::invalid_response(fmt::format("Invalid API URL: {}", url.error())));
  }
  switch (http::check_transport(*url)) {
    case http::TransportCheck::Allowed: break;
    case http::TransportCheck::PlaintextOutsideLoopback:
      return std::unexpected(ApiError::invalid_response(
          fmt::format("Refusing plaintext API URL outside loopback: {}", url->host)));
    case http::TransportCheck::UnsupportedScheme:
      return std::unexpected(ApiError::invalid_response(
          fmt::format("Unsupported scheme '{}': expected https", url->scheme)));
  }
  std::string path = url->path;
  while (path.ends_with('/')) path.pop_back();
  if (!path.ends_with("/v1") && path.find("/v1/") == std::string::npos) path += "/v1";
  std::string result = url->scheme + "://" + url->host;
  if (!url->port.empty()) result += ":" + url->port;
  return result + path;
}

// Keeps only ASCII letters, digits and -._~ and percent-encodes every other byte in upper-case
// hex, one byte at a time: a slash (0x2F) becomes %2F and a space becomes %20.
std::string encode_uri_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '.' || b == '_' || b == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

// Reads only the delay-in-seconds form; an HTTP date, any space, or a number too large for 64 bits
// gives none. A single leading plus is accepted.
std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  const bool visible = std::all_of(value.begin(), value.end(), [](char c) {
    return c == '\t' || (c > 0x20 && c < 0x7F);
  });
  if (!visible) return std::nullopt;
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t seconds = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
  return seconds;
}

// Without a usable Retry-After the delay doubles from 1 s with retries_so_far, and the shift is
// capped at 5, so it is never more than 32 s before the kMaxRateLimitDelay cap. A given
// Retry-After, even 0, replaces it and is capped the same way.
std::chrono::seconds rate_limit_delay(const http::Headers& headers, unsigned retries_so_far) {
  std::uint64_t seconds = std::uint64_t{1} << std::min(retries_so_far, 5u);
  if (auto header = headers.get("Retry-After")) {
    if (auto given = parse_retry_after(*header)) seconds = *given;
  }
  return std::chrono::seconds(std::min<std::uint64_t>(seconds, kMaxRateLimitDelay.count()));
}

// An error with no status is a transport failure. A 2xx status with an error means the head
// arrived but the body did not, and that is reported as an unreadable answer. Any other status
// becomes a response with that status and no body, so 401 and 429 still reach the retry logic and
// require_success judges the rest.
std::expected<http::Response, ApiError> read_answer(std::expected<http::Response, http::Error> sent) {
  if (sent) return std::move(*sent);
  http::Error& error = sent.error();
  if (error.status == 0) return std::unexpected(ApiError::http(std::move(error)));
  if (error.status >= 200 && error.status <= 299) {
    return std::unexpected(
        ApiError::invalid_response(fmt::format("Failed to read response body: {}", error.text)));
  }
  http::Response answer;
  answer.status = error.status;
  return answer;
}

// Transport errors pass through unchanged; only a non-2xx answer becomes the error that
// api_error_from_status builds from its status and body.
std::expected<http::Response, ApiError> require_success(
    std::expected<http::Response, ApiError> answer) {
  if (answer && !answer->is_success()) {
    return std::unexpected(api_error_from_status(answer->status, answer->body));
  }
  return answer;
}

// The same body preview goes into the warning log and into the error text.
ApiError parse_failure(std::string_view url, std::string_view reader_error, std::string_view body) {
  const std::string preview = body_preview(body);
  log_line(LogLevel::Warn, kLogTarget,
           fmt::format("Failed to deserialize {} response: {}. Body preview: {}", url, reader_error,
                       preview));
  return ApiError::invalid_response(
      fmt::format("Failed to parse response from {}: {} \u2013 body: {}", url, reader_error, preview));
}

}  // namespace ormavel::core::api
