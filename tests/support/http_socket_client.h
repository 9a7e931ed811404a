// A raw HTTP/1.1 client over one loopback connection for server tests: sends
// bytes as given (pipelining, broken requests) and reads answers one by one.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace test_http {

class SocketClient {
 public:
  explicit SocketClient(std::uint16_t port) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }

  void send(std::string_view raw) { boost::asio::write(socket_, boost::asio::buffer(raw)); }

  // One answer; `head`: the answer to a HEAD request, which has no body.
  boost::beast::http::response<boost::beast::http::string_body> read(bool head = false) {
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.skip(head);
    boost::beast::http::read(socket_, buffer_, parser);
    return parser.release();
  }

  // True once an answer byte (or the end) is there to read, false when none came within `bound`.
  bool readable_within(std::chrono::milliseconds bound) { return buffer_.size() > 0 || wait_for(POLLIN, bound); }

  // True once the peer has closed or reset the connection, false when it has not within `bound`.
  bool closed_within(std::chrono::milliseconds bound) { return wait_for(POLLRDHUP, bound); }

  // Everything until the peer ends the connection, and how it ended.
  std::pair<std::string, boost::system::error_code> read_to_end() {
    std::string bytes(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.clear();
    boost::system::error_code ec;
    char chunk[4096];
    while (!ec) bytes.append(chunk, socket_.read_some(boost::asio::buffer(chunk), ec));
    return {bytes, ec};
  }

 private:
  bool wait_for(short events, std::chrono::milliseconds bound) {
    pollfd entry{socket_.native_handle(), events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(bound.count()));
    return ready > 0 && (entry.revents & (events | POLLHUP | POLLERR)) != 0;
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_{io_};
  boost::beast::flat_buffer buffer_;
};

}  // namespace test_http
