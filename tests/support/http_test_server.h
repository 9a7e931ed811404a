// A small threaded HTTP/1.1 server on 127.0.0.1 for tests: one thread per
// connection, one request per connection, answers from a handler. Records
// every request it received. Also: a listener that never accepts (a stalled
// server) and a port that nothing listens on.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_http {

inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct Request {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of the header, case-insensitive; "" when absent.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (iequals(n, name)) return v;
    }
    return {};
  }
  bool has_header(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return iequals(h.first, name); });
  }
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the server announces this length and then sends one byte at a
  // time until the client goes away (or the server stops).
  std::size_t trickle_length = 0;
  // When set, the server announces a longer body than it sends, then hangs up.
  bool cut_short = false;
  // When set, the server sends `body` without a length, then `repeat` over
  // and over until the client goes away (or the server stops).
  std::string repeat{};
  // When set, the server announces this length, sends `body`, then nothing
  // until the client goes away (or the server stops): a stalled answer.
  std::size_t stall_length = 0;
};

using Handler = std::function<Response(const Request&)>;

// The few socket calls that differ between the systems. Winsock handles are
// kept in an int: they are small numbers in practice.
#ifdef _WIN32
using ssize_t = int;
inline constexpr int kSocketFlags = 0;
inline constexpr int kNoSignal = 0;
inline int new_socket() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) std::abort();
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
inline void close_socket(int fd) { ::closesocket(static_cast<SOCKET>(fd)); }
inline int accept_socket(int fd) {
  const SOCKET s = ::accept(static_cast<SOCKET>(fd), nullptr, nullptr);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
inline void end_writing(int fd) { ::shutdown(static_cast<SOCKET>(fd), SD_SEND); }
inline int select_width(int) { return 0; }
// Winsock wakes a blocked accept only when the socket is closed.
inline void wake_acceptor(int fd) { ::closesocket(static_cast<SOCKET>(fd)); }
inline constexpr bool kWakingClosesListener = true;
#else
inline constexpr int kSocketFlags = SOCK_CLOEXEC;
inline constexpr int kNoSignal = MSG_NOSIGNAL;
inline int new_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
inline void close_socket(int fd) { ::close(fd); }
inline int accept_socket(int fd) { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
inline void end_writing(int fd) { ::shutdown(fd, SHUT_WR); }
inline int select_width(int fd) { return fd + 1; }
inline void wake_acceptor(int fd) { ::shutdown(fd, SHUT_RDWR); }
inline constexpr bool kWakingClosesListener = false;
#endif

inline int listen_socket(int backlog) {
  int fd = new_socket();
  if (fd < 0) std::abort();
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  if (::listen(fd, backlog) != 0) std::abort();
  return fd;
}

inline std::uint16_t port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// A loopback port with nothing listening on it.
inline std::uint16_t closed_port() {
  int fd = new_socket();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const auto port = port_of(fd);
  close_socket(fd);
  return port;
}

// Completes TCP handshakes (the kernel does, from the backlog) and never
// answers: every request to it waits until its own time limit.
class StalledServer {
 public:
  StalledServer() : fd_(listen_socket(16)) {}
  ~StalledServer() { close_socket(fd_); }
  StalledServer(const StalledServer&) = delete;
  StalledServer& operator=(const StalledServer&) = delete;
  std::uint16_t port() const { return port_of(fd_); }

 private:
  int fd_;
};

// Reads one request (head, then Content-Length bytes of body) from `fd`.
inline bool read_request(int fd, Request& out) {
  std::string data;
  char buf[4096];
  std::size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
  }
  std::string head = data.substr(0, head_end);
  std::string rest = data.substr(head_end + 4);
  std::size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.rfind(' ');
  out.method = request_line.substr(0, sp1);
  out.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      out.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = end + 2;
  }
  std::size_t length = 0;
  if (auto cl = out.header("Content-Length"); !cl.empty()) length = std::stoul(cl);
  while (rest.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    rest.append(buf, static_cast<std::size_t>(n));
  }
  out.body = rest.substr(0, length);
  return true;
}

// Waits until the peer closes `fd` (or sends, or fails) or `stopping()` holds,
// looking at the flag between short waits.
template <class Stopping>
void wait_for_peer_close(int fd, Stopping stopping) {
  while (!stopping()) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    timeval slice{0, 20'000};
    const int ready = ::select(select_width(fd), &readable, nullptr, nullptr, &slice);
    if (ready < 0) return;
    if (ready == 0) continue;
    char byte;
    if (::recv(fd, &byte, 1, 0) <= 0) return;
  }
}

inline bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), static_cast<int>(data.size()), kNoSignal);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Accepts connections on a loopback socket, each served on a thread of its
// own; stop() ends the accepting and waits for every connection's thread.
class Listener {
 public:
  Listener() : fd_(listen_socket(64)), port_(port_of(fd_)) {}
  ~Listener() { stop(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  void start(std::function<void(int)> serve) {
    serve_ = std::move(serve);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  void stop() {
    if (fd_ < 0) return;
    stopping_ = true;
    wake_acceptor(fd_);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
    if (!kWakingClosesListener) close_socket(fd_);
    fd_ = -1;
  }
  bool stopping() const { return stopping_; }
  std::uint16_t port() const { return port_; }

 private:
  void accept_loop() {
    while (!stopping_) {
      int conn = accept_socket(fd_);
      if (conn < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, conn] { serve_(conn); });
    }
  }

  std::function<void(int)> serve_;
  int fd_;
  std::uint16_t port_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

class Server {
 public:
  explicit Server(Handler handler) : handler_(std::move(handler)) {
    listener_.start([this](int conn) { serve(conn); });
  }
  ~Server() { listener_.stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return listener_.port(); }
  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t count(std::string_view target) const {
    std::lock_guard lock(mutex_);
    return std::count_if(requests_.begin(), requests_.end(),
                         [&](const Request& r) { return r.target == target; });
  }

 private:
  void serve(int conn) {
    Request request;
    if (read_request(conn, request)) {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      Response response = handler_(request);
      std::string head = "HTTP/1.1 " + std::to_string(response.status) + " Test\r\n";
      std::size_t length = response.trickle_length ? response.trickle_length
                           : response.stall_length ? response.stall_length
                                                   : response.body.size();
      if (response.cut_short) length += 100;
      if (response.repeat.empty()) head += "Content-Length: " + std::to_string(length) + "\r\n";
      head += "Connection: close\r\n";
      for (const auto& [n, v] : response.headers) head += n + ": " + v + "\r\n";
      head += "\r\n";
      if (send_all(conn, head)) {
        if (response.trickle_length) {
          for (std::size_t i = 0; i < response.trickle_length && !listener_.stopping(); ++i) {
            if (!send_all(conn, "x")) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        } else if (!response.repeat.empty()) {
          if (send_all(conn, response.body)) {
            while (!listener_.stopping() && send_all(conn, response.repeat)) {
            }
          }
        } else if (response.stall_length) {
          if (send_all(conn, response.body)) wait_for_peer_close(conn, [this] { return listener_.stopping(); });
        } else {
          send_all(conn, response.body);
        }
      }
    }
    end_writing(conn);
    close_socket(conn);
  }

  Handler handler_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  Listener listener_;
};

}  // namespace test_http
