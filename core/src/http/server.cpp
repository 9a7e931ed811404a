#include "ormavel/core/http/server.h"

#include <array>
#include <atomic>
#include <limits>
#include <condition_variable>
#include <list>
#include <mutex>
#include <span>
#include <thread>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <poll.h>
#include <sys/socket.h>
#endif

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "ormavel/core/http/router.h"
#include "ormavel/core/log/log.h"

namespace ormavel::core::http {
namespace {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Outside the default filter's targets: request traces show only when asked for.
constexpr std::string_view kTraceTarget = "ormavel_http";

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

IoError io_error(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return IoError::from_os(ec.value());
  return IoError::other(ec.message());
}

// Beast 1.74 compares a length with an unset limit as "over": an unlimited
// parser needs the largest number instead.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Statuses whose answers never carry a body or a Content-Length.
bool bodiless_status(unsigned status) { return status < 200 || status == 204 || status == 304; }

ServerResponse too_large() {
  return ServerResponse::text(413, "Failed to buffer the request body: length limit exceeded");
}

}  // namespace

std::optional<std::string_view> RequestHead::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (equals_ignoring_case(h.name, name)) return h.value;
  }
  return std::nullopt;
}

ServerResponse ServerResponse::text(unsigned status, std::string body) {
  return ServerResponse{status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(body), {}};
}

std::string ServerError::message() const {
  if (kind == Kind::InvalidAddress) return "invalid IP address syntax";
  return cause.message();
}

// What a connection is doing; each stage outside the handler has its deadline.
enum class Stage {
  Head,       // waiting for or reading a request head (a new connection starts here)
  Idle,       // kept alive, waiting for the first byte of the next request
  Handling,   // inside the handler: no deadline
  Body,       // reading a request's body
  Writing,    // writing an answer, or a 100 Continue
  Draining,   // reading and dropping the body of a request answered early
  Lingering,  // after the last answer, reading until the peer closes
};

// Stages that hold no request in flight: the ones closed to make room at the cap.
bool waiting_stage(Stage stage) {
  return stage == Stage::Head || stage == Stage::Idle || stage == Stage::Draining || stage == Stage::Lingering;
}

struct Connection {
  Connection(tcp::socket s, Clock::SteadyTime now) : socket(std::move(s)), since(now) {}
  tcp::socket socket;
  std::thread thread;
  // Guarded by the server's mutex.
  Stage stage = Stage::Head;
  Clock::SteadyTime since;  // when the stage began, or a byte last moved
  bool closing = false;     // shut by the server (at the cap, a deadline, stop); its thread ends
};

// A socket read or write of at most this many bytes is one step of progress.
constexpr std::size_t kIoStep = 64 * 1024;

// How long the watchdog sleeps when no connection has a deadline.
constexpr Clock::Duration kNoDeadlineSleep = std::chrono::hours(1);

// A request that does not parse, as opposed to a peer that went away.
bool parse_error(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Whether the peer of a just accepted socket has already gone: reset, or
// closed without ever finishing a request head. Such a peer gets no thread.
// Looks without waiting and takes nothing off the socket.
bool peer_gone(tcp::socket& socket) {
#if defined(_WIN32)
  (void)socket;
  return false;
#else
  const int fd = socket.native_handle();
  pollfd polled{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&polled, 1, 0) <= 0) return false;
  if ((polled.revents & (POLLERR | POLLHUP)) != 0) return true;
  if ((polled.revents & POLLRDHUP) == 0) return false;
  // Closed for sending: what it sent is all it ever will.
  std::array<char, 8192> peeked;
  const ssize_t n = ::recv(fd, peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return true;
  return std::string_view(peeked.data(), static_cast<std::size_t>(n)).find("\r\n\r\n") == std::string_view::npos &&
         static_cast<std::size_t>(n) < peeked.size();
#endif
}

class Server::Impl {
 public:
  explicit Impl(const ServerOptions& options)
      : options_(options), clock_(options.clock != nullptr ? *options.clock : system_clock()) {}

  std::expected<void, ServerError> listen();

  std::uint16_t port() const { return endpoint_.port(); }
  void start(std::shared_ptr<Handler> handler);
  void stop();

 private:
  void accept_loop();
  void watch();
  void serve(Connection& connection);
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }
  void reap_finished();

  // Moves the connection to `stage`; false when the connection is to end
  // (shut by the server, or stopping and the stage would wait for a request).
  bool enter(Connection& connection, Stage stage);
  // Records that a byte moved, which pushes a body or write deadline back.
  void moved(Connection& connection);
  // REQUIRES: mutex_ held (for these three).
  std::optional<Clock::SteadyTime> deadline(const Connection& connection) const;
  void shut(Connection& connection);
  Connection* eviction_candidate();
  std::size_t live_connections() const;
  void set_pressed(bool pressed);

  bool write_response(Connection& connection, const RequestHead& head, ServerResponse& response, bool keep_alive);
  bool write_all(Connection& connection, std::span<const net::const_buffer> buffers);
  bool answer_bad_request(Connection& connection);
  bool drain_body(Connection& connection, boost::beast::flat_buffer& buffer,
                  bhttp::request_parser<bhttp::empty_body>&& head_parser);
  void close_lingering(Connection& connection);
  // Sockets are closed only under the mutex, so `stop` never shuts a
  // descriptor number that the system has already given to someone else.
  void close_socket(Connection& connection);

  const ServerOptions options_;
  Clock& clock_;
  net::io_context io_;  // only for constructing sockets: synchronous calls never run it
  tcp::acceptor acceptor_{io_};
  tcp::endpoint endpoint_;
  std::shared_ptr<Handler> handler_;
  // Guards the two threads' handles between `start` and `stop`.
  std::mutex lifecycle_mutex_;
  std::thread accept_thread_;
  std::thread watchdog_;

  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<std::unique_ptr<Connection>> connections_;  // in the order accepted
  std::vector<std::unique_ptr<Connection>> finished_;
  // The watchdog sleeps until `wake_at_`; a stop request on `wake_` wakes it sooner.
  Clock::SteadyTime wake_at_ = Clock::SteadyTime::max();
  std::stop_source wake_;
  bool watch_ended_ = false;
  bool pressed_ = false;  // a new connection waits for a slot
};

std::expected<void, ServerError> Server::Impl::listen() {
  error_code ec;
  net::ip::address address = net::ip::make_address(options_.address, ec);
  if (ec) return std::unexpected(ServerError{ServerError::Kind::InvalidAddress, io_error(ec)});
  tcp::endpoint endpoint(address, options_.port);
  auto failed = [&] { return std::unexpected(ServerError{ServerError::Kind::Bind, io_error(ec)}); };

  if (acceptor_.open(endpoint.protocol(), ec); ec) return failed();
#if !defined(_WIN32)
  // On POSIX this only allows rebinding past TIME_WAIT; a listening socket
  // still holds the port. On Windows it would let two sockets share the port.
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (acceptor_.bind(endpoint, ec); ec) return failed();
  if (acceptor_.listen(net::socket_base::max_listen_connections, ec); ec) return failed();
  endpoint_ = acceptor_.local_endpoint(ec);
  if (ec) return failed();
  return {};
}

void Server::Impl::close_socket(Connection& connection) {
  std::lock_guard lock(mutex_);
  error_code ignored;
  connection.socket.close(ignored);
}

void Server::Impl::start(std::shared_ptr<Handler> handler) {
  // A handler may call stop while these are still being assigned.
  std::lock_guard lock(lifecycle_mutex_);
  handler_ = std::move(handler);
  watchdog_ = std::thread([this] { watch(); });
  accept_thread_ = std::thread([this] { accept_loop(); });
}

void Server::Impl::reap_finished() {
  std::vector<std::unique_ptr<Connection>> done;
  {
    std::lock_guard lock(mutex_);
    done.swap(finished_);
  }
  for (auto& connection : done) connection->thread.join();
}

std::optional<Clock::SteadyTime> Server::Impl::deadline(const Connection& connection) const {
  const ServerDeadlines& limits = options_.deadlines;
  // While stopping or at the cap, a request in flight must keep moving to keep its slot.
  auto progress = [&](Clock::Duration limit) {
    return stopping() || pressed_ ? std::min(limit, limits.pressed_progress) : limit;
  };
  switch (connection.stage) {
    case Stage::Head: return connection.since + limits.head;
    case Stage::Idle: return connection.since + limits.idle;
    case Stage::Handling: return std::nullopt;
    case Stage::Body:
    case Stage::Draining: return connection.since + progress(limits.body);
    case Stage::Writing:
    case Stage::Lingering: return connection.since + progress(limits.write);
  }
  return std::nullopt;
}

void Server::Impl::shut(Connection& connection) {
  connection.closing = true;
  if (!connection.socket.is_open()) return;
  // On the descriptor itself: the connection's thread uses the socket object
  // meanwhile, which is not safe to share.
  const auto fd = connection.socket.native_handle();
  // An answer its peer does not read would otherwise keep the closed socket
  // alive in the kernel: the close resets it instead.
  if (connection.stage == Stage::Writing) {
    ::linger reset{1, 0};
#if defined(_WIN32)
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
#else
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
#endif
  }
#if defined(_WIN32)
  ::shutdown(fd, SD_BOTH);
#else
  ::shutdown(fd, SHUT_RDWR);
#endif
}

std::size_t Server::Impl::live_connections() const {
  return static_cast<std::size_t>(std::ranges::count_if(connections_, [](const auto& c) { return !c->closing; }));
}

Connection* Server::Impl::eviction_candidate() {
  // Of the connections without a request in flight, the one that has waited on its peer the longest.
  Connection* best = nullptr;
  for (auto& c : connections_) {
    if (!c->closing && waiting_stage(c->stage) && (best == nullptr || c->since < best->since)) best = c.get();
  }
  return best;
}

void Server::Impl::set_pressed(bool pressed) {
  pressed_ = pressed;
  if (pressed) wake_.request_stop();  // the progress deadlines just became shorter
}

bool Server::Impl::enter(Connection& connection, Stage stage) {
  std::lock_guard lock(mutex_);
  if (connection.closing) return false;
  if (stopping() && (stage == Stage::Head || stage == Stage::Idle)) return false;
  if (pressed_ && waiting_stage(stage)) changed_.notify_all();  // a candidate for the waiting acceptor
  connection.stage = stage;
  connection.since = clock_.steady_now();
  if (auto due = deadline(connection); due && *due < wake_at_) {
    wake_at_ = *due;
    wake_.request_stop();
  }
  return true;
}

void Server::Impl::moved(Connection& connection) {
  std::lock_guard lock(mutex_);
  connection.since = clock_.steady_now();
}

void Server::Impl::watch() {
  std::unique_lock lock(mutex_);
  while (!watch_ended_) {
    const Clock::SteadyTime now = clock_.steady_now();
    Clock::SteadyTime next = Clock::SteadyTime::max();
    for (auto& connection : connections_) {
      if (connection->closing) continue;
      auto due = deadline(*connection);
      if (!due) continue;
      if (*due <= now) {
        shut(*connection);
        changed_.notify_all();
      } else {
        next = std::min(next, *due);
      }
    }
    wake_at_ = next;
    wake_ = std::stop_source();
    std::stop_token woken = wake_.get_token();
    lock.unlock();
    clock_.sleep_for(next == Clock::SteadyTime::max() ? kNoDeadlineSleep : next - now, woken);
    lock.lock();
  }
}

void Server::Impl::accept_loop() {
  for (;;) {
    reap_finished();
    tcp::socket socket(io_);
    error_code ec;
    acceptor_.accept(socket, ec);
    if (stopping()) return;
    if (ec) continue;  // the peer gave up before the accept, or descriptors ran out for a moment
    if (peer_gone(socket)) {
      socket.close(ec);
      continue;
    }
    // Answers are small and come in one write: nothing gains from waiting for more.
    socket.set_option(tcp::no_delay(true), ec);

    std::unique_lock lock(mutex_);
    if (live_connections() >= options_.max_connections && eviction_candidate() == nullptr) {
      // Every slot serves a request: until one ends, those that do not move lose their slot sooner.
      set_pressed(true);
      changed_.wait(lock, [&] {
        return stopping() || live_connections() < options_.max_connections || eviction_candidate() != nullptr;
      });
      set_pressed(false);
      if (stopping()) return;
    }
    if (live_connections() >= options_.max_connections) shut(*eviction_candidate());
    auto connection = std::make_unique<Connection>(std::move(socket), clock_.steady_now());
    Connection* raw = connection.get();
    connections_.push_back(std::move(connection));
    raw->thread = std::thread([this, raw] {
      serve(*raw);
      close_socket(*raw);
      std::lock_guard done_lock(mutex_);
      auto it = std::ranges::find_if(connections_, [&](const auto& c) { return c.get() == raw; });
      finished_.push_back(std::move(*it));
      connections_.erase(it);
      changed_.notify_all();
    });
  }
}

bool Server::Impl::write_all(Connection& connection, std::span<const net::const_buffer> buffers) {
  // In steps, so that a slow reader who keeps reading is not taken for a stalled one. A step
  // gathers the next buffers into one call: a head and a short body leave in one segment.
  std::size_t first = 0;  // the buffer being written
  std::size_t written = 0;  // of its bytes
  while (first < buffers.size()) {
    if (written == buffers[first].size()) {
      ++first;
      written = 0;
      continue;
    }
    std::array<net::const_buffer, 4> step;
    std::size_t parts = 0;
    std::size_t total = 0;
    for (std::size_t i = first; i < buffers.size() && parts < step.size() && total < kIoStep; ++i) {
      const std::size_t skip = i == first ? written : 0;
      const std::size_t take = std::min(buffers[i].size() - skip, kIoStep - total);
      if (take == 0) continue;
      step[parts++] = net::buffer(static_cast<const char*>(buffers[i].data()) + skip, take);
      total += take;
    }
    error_code ec;
    std::size_t sent = connection.socket.write_some(std::span(step.data(), parts), ec);
    if (ec) return false;
    moved(connection);
    while (sent > 0) {
      const std::size_t used = std::min(sent, buffers[first].size() - written);
      written += used;
      sent -= used;
      if (written == buffers[first].size()) {
        ++first;
        written = 0;
      }
    }
  }
  return true;
}

bool Server::Impl::write_response(Connection& connection, const RequestHead& head, ServerResponse& response,
                                  bool keep_alive) {
  bhttp::response<bhttp::empty_body> message;
  message.version(head.version);
  message.result(response.status);
  for (const Header& header : response.headers) {
    if (equals_ignoring_case(header.name, "content-length") || equals_ignoring_case(header.name, "connection") ||
        equals_ignoring_case(header.name, "transfer-encoding")) {
      continue;
    }
    message.insert(header.name, header.value);
  }
  const bool bodiless = bodiless_status(response.status);
  const std::string_view whole_body = response.shared_body ? *response.shared_body : std::string_view(response.body);
  if (!bodiless) message.content_length(whole_body.size());
  message.keep_alive(keep_alive);
  std::string_view body = bodiless || head.method == "HEAD" ? std::string_view{} : whole_body;

  const Fault* fault = response.fault ? &*response.fault : nullptr;
  auto pause = [&] {
    // The pause is the handler's own: it runs without a write deadline.
    if (!enter(connection, Stage::Handling)) return false;
    if (fault->pause) fault->pause();
    fault = nullptr;
    return enter(connection, Stage::Writing);
  };
  if (fault != nullptr && !fault->after_body_bytes) {
    if (fault->kind == Fault::Kind::Pause) {
      if (!pause()) return false;
    } else {
      body = {};
    }
  }
  if (fault == nullptr || fault->after_body_bytes) {
    if (!enter(connection, Stage::Writing)) return false;
    std::string head_text;
    error_code ec;
    bhttp::response_serializer<bhttp::empty_body> serializer(message);
    serializer.split(true);
    while (!ec && !serializer.is_header_done()) {
      serializer.next(ec, [&](error_code&, const auto& buffers) {
        for (net::const_buffer b : boost::beast::buffers_range_ref(buffers)) {
          head_text.append(static_cast<const char*>(b.data()), b.size());
        }
        serializer.consume(boost::beast::buffer_bytes(buffers));
      });
    }
    if (ec) return false;
    const std::size_t first = fault != nullptr ? std::min(*fault->after_body_bytes, body.size()) : body.size();
    const net::const_buffer together[] = {net::buffer(head_text), net::buffer(body.data(), first)};
    if (!write_all(connection, together)) return false;
    body.remove_prefix(first);
    if (fault != nullptr && fault->kind == Fault::Kind::Pause && !pause()) return false;
    if (fault == nullptr) {
      const net::const_buffer rest[] = {net::buffer(body.data(), body.size())};
      return write_all(connection, rest);
    }
  }
  error_code ec;
  if (fault->kind == Fault::Kind::Reset) connection.socket.set_option(net::socket_base::linger(true, 0), ec);
  if (fault->kind == Fault::Kind::Close) connection.socket.shutdown(tcp::socket::shutdown_both, ec);
  close_socket(connection);
  return false;
}

bool Server::Impl::answer_bad_request(Connection& connection) {
  RequestHead none;
  ServerResponse bad = ServerResponse::empty(400);
  if (!write_response(connection, none, bad, false)) return false;
  close_lingering(connection);
  return true;
}

bool Server::Impl::drain_body(Connection& connection, boost::beast::flat_buffer& buffer,
                              bhttp::request_parser<bhttp::empty_body>&& head_parser) {
  bhttp::request_parser<bhttp::buffer_body> parser(std::move(head_parser));
  parser.body_limit(kNoLimit);
  char scratch[16 * 1024];
  std::uint64_t total = 0;
  while (!parser.is_done()) {
    parser.get().body().data = scratch;
    parser.get().body().size = sizeof scratch;
    error_code ec;
    bhttp::read_some(connection.socket, buffer, parser, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return false;
    moved(connection);
    total += sizeof scratch - parser.get().body().size;
    if (total > options_.max_drain_bytes) return false;
  }
  return true;
}

void Server::Impl::close_lingering(Connection& connection) {
  if (!enter(connection, Stage::Lingering)) return;
  tcp::socket& socket = connection.socket;
  // Reading what the peer still sends until it closes keeps the kernel from
  // answering unread data with a reset that could destroy our last answer.
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  char scratch[16 * 1024];
  std::uint64_t total = 0;
  while (!ec && total <= options_.max_drain_bytes) total += socket.read_some(net::buffer(scratch), ec);
}

void Server::Impl::serve(Connection& connection) {
  tcp::socket& socket = connection.socket;
  boost::beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    if (!first && buffer.size() == 0) {
      // Kept alive: the next request's first byte starts its head deadline.
      if (!enter(connection, Stage::Idle)) break;
      error_code ec;
      const std::size_t got = socket.read_some(buffer.prepare(kIoStep), ec);
      if (ec) break;
      buffer.commit(got);
    }
    if (!enter(connection, Stage::Head)) break;
    bhttp::request_parser<bhttp::empty_body> head_parser;
    head_parser.body_limit(kNoLimit);
    error_code ec;
    bhttp::read_header(socket, buffer, head_parser, ec);
    if (ec == bhttp::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
        ec == net::error::operation_aborted || ec == net::error::bad_descriptor) {
      break;
    }
    const Clock::SteadyTime started = clock_.steady_now();
    const auto& message = head_parser.get();
    // A body whose end the two framings could place differently is refused.
    const bool unframed = !ec && message.count(bhttp::field::transfer_encoding) > 0 &&
                          (!head_parser.chunked() || message.count(bhttp::field::content_length) > 0);
    if (ec || unframed) {
      answer_bad_request(connection);
      return;
    }

    RequestHead head;
    head.method = std::string(message.method_string());
    head.target = std::string(message.target());
    head.version = message.version();
    for (const auto& field : message) head.headers.push_back({std::string(field.name_string()), std::string(field.value())});

    std::optional<log::Span> span;
    if (log::enabled(log::Level::Debug, kTraceTarget) || log::enabled(log::Level::Error, kTraceTarget)) {
      // The path only: a query can carry secrets (a sign-in callback's code).
      span.emplace("request", std::vector<log::Field>{{"method", head.method},
                                                      {"uri", std::string(target_path(head.target))},
                                                      {"version", head.version == 10 ? "HTTP/1.0" : "HTTP/1.1"}});
      log::debug(kTraceTarget, "started processing request");
    }

    const bool has_body = !head_parser.is_done();
    const auto expect = head.header("expect");
    const bool expects_continue = expect && equals_ignoring_case(*expect, "100-continue");
    const auto length = head_parser.content_length();
    bool keep_alive = message.keep_alive();

    if (!enter(connection, Stage::Handling)) break;
    BodyDecision decision = handler_->before_body(head);
    std::optional<ServerResponse> early = std::move(decision.answer);
    std::optional<ServerResponse> response;
    bool body_read = !has_body;
    if (!early && has_body && length && *length > decision.body_limit && !decision.tolerate_over_limit) {
      early = too_large();
    }

    if (!early) {
      ServerRequest request{std::move(head), {}, false};
      if (has_body && length && *length > decision.body_limit) {
        request.body_over_limit = true;
        // A client waiting for 100 Continue never sends the body.
        body_read = !expects_continue && enter(connection, Stage::Body) &&
                    drain_body(connection, buffer, std::move(head_parser));
        if (!body_read) keep_alive = false;
      } else if (has_body) {
        if (expects_continue && request.head.version == 11) {
          const net::const_buffer go_on[] = {net::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n"))};
          if (!enter(connection, Stage::Writing) || !write_all(connection, go_on)) break;
        }
        if (!enter(connection, Stage::Body)) break;
        if (length && !head_parser.chunked()) {
          // A body of known length is read straight into its string: no parser
          // copy, no zero fill, and reads as large as the socket has data for.
          // The size is taken from `length`, not from the callback's argument:
          // this libstdc++ hands the callback the capacity instead.
          const auto n = static_cast<std::size_t>(*length);
          request.body.resize_and_overwrite(n, [&](char* out, std::size_t) {
            std::size_t got = net::buffer_copy(net::buffer(out, n), buffer.data());
            buffer.consume(got);
            while (got < n && !ec) {
              got += socket.read_some(net::buffer(out + got, n - got), ec);
              if (!ec) moved(connection);
            }
            return got;
          });
          if (ec) break;  // the peer went away in the middle of the body
          body_read = true;
        } else {
          bhttp::request_parser<bhttp::string_body> body_parser(std::move(head_parser));
          body_parser.body_limit(decision.body_limit);
          while (!ec && !body_parser.is_done()) {
            bhttp::read_some(socket, buffer, body_parser, ec);
            if (!ec) moved(connection);
          }
          if (ec == bhttp::error::body_limit) {
            // A chunked body over the limit: its rest is not worth reading.
            keep_alive = false;
            if (decision.tolerate_over_limit) {
              request.body_over_limit = true;
            } else {
              early = too_large();
            }
          } else if (parse_error(ec)) {
            keep_alive = false;
            early = ServerResponse::empty(400);
          } else if (ec) {
            break;  // the peer went away in the middle of the body
          } else {
            body_read = true;
            request.body = std::move(body_parser.get().body());
          }
        }
      }
      head = request.head;
      if (!early) {
        if (!enter(connection, Stage::Handling)) break;
        response = handler_->handle(std::move(request));
      }
    }
    if (early) {
      response = std::move(*early);
      // A known length that is small enough is read and dropped after the answer.
      if (has_body && !body_read && (expects_continue || !length || *length > options_.max_drain_bytes)) {
        keep_alive = false;
      }
    }
    if (stopping()) keep_alive = false;

    bool written = write_response(connection, head, *response, keep_alive);
    if (span) {
      auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.steady_now() - started);
      const log::Field fields[] = {{"latency", fmt::format("{} ms", latency.count())},
                                   {"status", std::to_string(response->status)}};
      log::event(log::Level::Debug, kTraceTarget, "finished processing request", fields);
      if (response->status >= 500) log::event(log::Level::Error, kTraceTarget, "response failed", fields);
    }
    if (!written) return;
    if (!keep_alive) {
      // Only unread request bytes can turn the close into a reset.
      if (!body_read || buffer.size() > 0) close_lingering(connection);
      break;
    }
    if (!body_read && !(enter(connection, Stage::Draining) && drain_body(connection, buffer, std::move(head_parser)))) {
      break;
    }
  }
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

void Server::Impl::stop() {
  if (stopping_.exchange(true)) return;
  {
    std::lock_guard lock(mutex_);
    for (auto& connection : connections_) {
      if (!connection->closing && (connection->stage == Stage::Head || connection->stage == Stage::Idle)) {
        shut(*connection);
      }
    }
    wake_.request_stop();  // the progress deadlines just became shorter
  }
  changed_.notify_all();
  std::thread accept_thread;
  std::thread watchdog;
  {
    std::lock_guard lock(lifecycle_mutex_);
    accept_thread = std::move(accept_thread_);
    watchdog = std::move(watchdog_);
  }
  if (accept_thread.joinable()) {
    // The acceptor is blocked in accept: one connection of our own wakes it.
    error_code ignored;
    tcp::socket waker(io_);
    waker.connect(endpoint_, ignored);
    accept_thread.join();
  }
  error_code ignored;
  acceptor_.close(ignored);

  std::jthread grace([this](std::stop_token stop) {
    if (!clock_.sleep_for(options_.stop_grace, stop)) return;
    std::lock_guard lock(mutex_);
    for (auto& connection : connections_) shut(*connection);
  });
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return connections_.empty(); });
  }
  grace.request_stop();
  grace.join();
  if (watchdog.joinable()) {
    {
      std::lock_guard lock(mutex_);
      watch_ended_ = true;
      wake_.request_stop();
    }
    watchdog.join();
  }
  reap_finished();
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (impl_) impl_->stop();
}

std::expected<std::unique_ptr<Server>, ServerError> Server::bind(const ServerOptions& options) {
  auto impl = std::make_unique<Impl>(options);
  if (auto listening = impl->listen(); !listening) return std::unexpected(listening.error());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const { return impl_->port(); }

void Server::start(std::shared_ptr<Handler> handler) { impl_->start(std::move(handler)); }

void Server::stop() { impl_->stop(); }

}  // namespace ormavel::core::http
