// The HTTP/1.1 server core: a listening socket and one thread per connection,
// serving a `Handler` that answers in two stages. The pre-body stage sees the
// method, raw target and headers before any byte of the body is read, and can
// answer at once (a refused token, an unknown path, a wrong content type…);
// only a request that passes it is read whole and handed to the body stage.
//
// The core answers by itself: 413 "Failed to buffer the request body: length
// limit exceeded" for a body over the request's limit, 400 and a close for a
// request that does not parse (its head, or its body: a bad chunk, a missing
// CRLF) and for a Transfer-Encoding other than chunked or beside a
// Content-Length. It serves keep-alive and pipelined requests, answers HEAD
// with the headers of the GET answer and no body, and never compresses. Head
// and body go out in one write, on sockets with TCP_NODELAY.
//
// Every wait on a peer has a deadline (`ServerDeadlines`); a watchdog thread
// shuts the socket of a connection whose deadline has passed. Only the
// handler itself runs without one.
//
// At `max_connections`, a new connection is taken in at once: to make room,
// the server closes, of the connections holding no request in flight (kept
// alive, silent, a head still arriving, a refused body being dropped), the one
// that has waited on its peer the longest. When every connection serves a
// request, the new one waits; meanwhile a body or an answer that does not move
// for `ServerDeadlines::pressed_progress` loses its slot. So no number of idle
// or slow clients keeps a new request from its answer for longer than that;
// only handlers that run on hold the slots.
//
// When an early answer leaves a body unread, the body is read and dropped (up
// to `max_drain_bytes`, with a known length) so the connection stays usable;
// otherwise the answer carries "Connection: close" and the connection ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ormavel/core/clock.h"
#include "ormavel/core/io_error.h"

namespace ormavel::core::http {

inline constexpr std::uint64_t kDefaultBodyLimit = 2 * 1024 * 1024;

struct Header {
  std::string name;  // as received
  std::string value;
};

struct RequestHead {
  std::string method;  // as received, e.g. "GET"
  std::string target;  // raw request target, query included, not decoded
  unsigned version = 11;  // 10 or 11
  std::vector<Header> headers;  // in the order received

  // The first header of that name (compared without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct ServerRequest {
  RequestHead head;
  std::string body;
  // The body was over the limit and the pre-body stage asked to be told
  // rather than to refuse it; `body` is empty then.
  bool body_over_limit = false;
};

// Scripted connection faults for test tooling (the cloud-service simulator);
// a production handler never sets one.
struct Fault {
  enum class Kind {
    Close,  // end the connection with a normal close
    Reset,  // end it with a TCP reset
    Pause,  // call `pause`, then send the rest of the answer
  };
  Kind kind = Kind::Close;
  // Body bytes sent before the fault (status line and headers first);
  // nullopt: the fault strikes before any byte of the answer.
  std::optional<std::size_t> after_body_bytes;
  std::function<void()> pause;  // Kind::Pause: blocks as long as the transfer is to hang
};

struct ServerResponse {
  unsigned status = 200;
  // The core writes Content-Length and Connection itself; a handler's own
  // headers of those names are dropped.
  std::vector<Header> headers;
  std::string body;
  std::optional<Fault> fault;
  // Set: written in place of `body` (a body served many times without a copy);
  // the pointer keeps the viewed bytes alive.
  std::shared_ptr<const std::string_view> shared_body = nullptr;

  static ServerResponse empty(unsigned status) { return ServerResponse{status, {}, {}, {}}; }
  static ServerResponse text(unsigned status, std::string body);  // "text/plain; charset=utf-8"
};

// What the pre-body stage decides.
struct BodyDecision {
  // Set: the request is answered with this and its body never reaches the
  // body stage.
  std::optional<ServerResponse> answer;
  std::uint64_t body_limit = kDefaultBodyLimit;
  // Over the limit: false answers 413; true hands the request on with
  // `body_over_limit` set (for a route whose body is optional).
  bool tolerate_over_limit = false;

  static BodyDecision read(std::uint64_t limit = kDefaultBodyLimit) { return {{}, limit, false}; }
  static BodyDecision respond(ServerResponse response) { return {std::move(response), kDefaultBodyLimit, false}; }
};

// Called concurrently from every connection's thread; must be thread-safe.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual BodyDecision before_body(const RequestHead& head) = 0;
  virtual ServerResponse handle(ServerRequest request) = 0;
};

// How long a connection may wait on its peer before the server closes it.
struct ServerDeadlines {
  // A whole request head, from its first byte (a new connection: from its accept).
  Clock::Duration head = std::chrono::seconds(10);
  // Between two reads that move a request body forward.
  Clock::Duration body = std::chrono::seconds(15);
  // A kept-alive connection waiting for the first byte of its next request.
  Clock::Duration idle = std::chrono::seconds(30);
  // Between two writes that move an answer forward; also how long the peer
  // has to close after the last answer of a closing connection.
  Clock::Duration write = std::chrono::seconds(15);
  // While stopping, or while a new connection waits for a slot, the body and
  // write deadlines are at most this long.
  Clock::Duration pressed_progress = std::chrono::seconds(1);
};

struct ServerOptions {
  std::string address = "127.0.0.1";  // an IP address literal
  std::uint16_t port = 0;             // 0: an ephemeral port
  std::size_t max_connections = 64;
  std::uint64_t max_drain_bytes = 8 * 1024 * 1024;
  ServerDeadlines deadlines;
  // How long `stop` lets requests in flight finish before it closes their sockets.
  Clock::Duration stop_grace = std::chrono::seconds(30);
  // The system clock when null. The deadlines and the grace run on it; a
  // ManualClock must be in Mode::Manual (an instant clock expires them all).
  Clock* clock = nullptr;
};

struct ServerError {
  enum class Kind { InvalidAddress, Bind };
  Kind kind = Kind::Bind;
  IoError cause;  // for Bind: the OS error (EADDRINUSE, EACCES, …)
  std::string message() const;
};

// Thread-safe: `stop` may be called from any thread, once.
class Server {
 public:
  // Binds and listens; never shares the port with another socket
  // (no SO_REUSEPORT), so a port in use fails with EADDRINUSE.
  static std::expected<std::unique_ptr<Server>, ServerError> bind(const ServerOptions& options);
  ~Server();  // stops when still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;

  // Starts accepting on a thread of its own. REQUIRES: called once.
  void start(std::shared_ptr<Handler> handler);

  // Stops accepting and closes at once every connection that holds no request
  // (kept alive, silent, a head still arriving). Every request in flight
  // finishes and is answered with "Connection: close" while it keeps moving
  // (`ServerDeadlines::pressed_progress`); returns once every connection has
  // ended. Sockets still open after `stop_grace` are shut; a handler that
  // never returns still holds `stop`.
  void stop();

  class Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ormavel::core::http
