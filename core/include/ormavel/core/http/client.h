// The outbound HTTP client of the whole system (cloud API, storage endpoints,
// release downloads, the desktop program's calls to the daemon): libcurl on
// Linux, WinHTTP on Windows.
//
// Every request: a total time limit, only http and https, no redirects (unless
// the client is made to follow a few, then to https only),
// certificate verification on, no proxy for loopback hosts, no
// "Expect: 100-continue", no signals. A `Client` is a cheap copyable handle
// to a small pool of connections; it may be shared by any number of threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ormavel::core::http {

// The largest piece of a request body that one `Request::pace` call covers.
inline constexpr std::size_t kPacedPieceSize = 65'536;

// Non-2xx bodies are never kept beyond this many bytes.
inline constexpr std::size_t kErrorBodyCap = 64 * 1024;

// Ordered header list; lookups ignore ASCII case of the name.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string, std::string>> entries);

  // The first value of `name`, if any.
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  // Replaces every value of `name` by one, in the place of the first.
  void set(std::string name, std::string value);
  void add(std::string name, std::string value);
  void remove(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Bytes so far and expected totals (0 when unknown) of both directions.
struct Progress {
  std::uint64_t download_total = 0;
  std::uint64_t download_now = 0;
  std::uint64_t upload_total = 0;
  std::uint64_t upload_now = 0;
};
using ProgressFn = std::function<void(const Progress&)>;

struct Request {
  std::string method = "GET";  // an HTTP token: GET, POST, PUT, ...
  std::string url;
  Headers headers;
  std::string body;  // sent when non-empty, or always for POST, PUT and PATCH
  // Sent instead of `body` when set, without a copy; the bytes must outlive the call.
  std::optional<std::span<const std::uint8_t>> body_view;
  // Called with the size of every piece of the request body (at most
  // kPacedPieceSize bytes) before it is handed to the network, and of every
  // piece of a 2xx answer's body as it arrives. It may block to pace the
  // transfer; false stops the transfer with `ErrorKind::Cancelled`.
  std::function<bool(std::size_t)> pace;
  // Replaces the client's total time limit for this request.
  std::optional<std::chrono::milliseconds> timeout;
  // The path goes out as written: no "." or ".." segment is folded away.
  bool path_as_is = false;
  // A 2xx body longer than this fails with `ErrorKind::BodyTooLarge`.
  std::optional<std::size_t> max_body_bytes;
  // When set, a 2xx body goes here instead of `Response::body`: the string is
  // cleared first and keeps its capacity (callers reuse one buffer).
  std::string* body_into = nullptr;
  // When set, each piece of a 2xx body is handed here as it arrives and kept
  // nowhere else (a download straight to a file). False stops the transfer
  // with `ErrorKind::Cancelled`; the caller knows why.
  std::function<bool(std::string_view)> body_sink;
  // When set and it turns true, the transfer stops with `ErrorKind::Cancelled`.
  const std::atomic<bool>* cancel = nullptr;
  // A second flag with the same effect (one the caller's caller may raise).
  const std::atomic<bool>* stop = nullptr;
  // Once a stop is requested through it, the transfer stops with
  // `ErrorKind::Cancelled`. Only polled, never a stop callback: removing a
  // callback can hang for good on mingw.
  std::stop_token stop_token;
  // Called from the sending thread while the transfer runs.
  ProgressFn progress;

  bool stop_requested() const {
    return (cancel && cancel->load()) || (stop && stop->load()) || stop_token.stop_requested();
  }
};

struct Response {
  std::uint16_t status = 0;
  Headers headers;
  std::string body;  // for non-2xx at most kErrorBodyCap bytes
  std::string url;   // the URL that answered

  bool is_success() const { return status >= 200 && status <= 299; }
};

enum class ErrorKind {
  InvalidRequest,  // refused before sending: bad URL, scheme, header or method
  Resolve,         // address lookup failed
  Connect,         // no connection could be made
  Tls,             // handshake or certificate check failed
  Timeout,         // the total time limit ran out
  Cancelled,       // the cancel flag was raised
  BodyTooLarge,    // the answer exceeded the caller's cap
  BrokenAnswer,    // connected, but the answer broke off or made no sense
  Other,
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string text;  // the transport's own text
  // The answer's status when the failure came while reading its body; else 0.
  std::uint16_t status = 0;

  const std::string& message() const { return text; }
  // True for failures before a connection stood (lookup, connect, TLS) and timeouts.
  bool is_connectivity() const;
};

struct ClientOptions {
  std::chrono::milliseconds timeout{30'000};
  // Above 0: redirects are followed, at most this many and to https only.
  int max_redirects = 0;
  // Tests only: trust this PEM file instead of the system's roots.
  std::optional<std::string> ca_file_for_tests;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});

  // Sends one request and reads the whole answer. Any status is a Response;
  // only transport failures and refusals are an Error. Never throws.
  [[nodiscard]] std::expected<Response, Error> send(const Request& request) const;

  std::chrono::milliseconds timeout() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The standard reason phrase of `status`, or "<unknown status code>".
std::string_view reason_phrase(std::uint16_t status);
// "404 Not Found", "599 <unknown status code>".
std::string status_with_reason(std::uint16_t status);

// True for a token as HTTP defines it (method and header names).
bool is_http_token(std::string_view text);
// True when the value holds no CR, LF or NUL.
bool is_safe_header_value(std::string_view value);
// The two checks above as the refusals (ErrorKind::InvalidRequest) that
// every request and every service-given target goes through.
[[nodiscard]] std::expected<void, Error> check_method(std::string_view method);
[[nodiscard]] std::expected<void, Error> check_header(std::string_view name, std::string_view value);

// `verify_tls` cannot turn certificate checks off; false only leaves a warning.
void log_ignored_verify_tls(bool verify_tls);

}  // namespace ormavel::core::http
