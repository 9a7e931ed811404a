// Stand-in transport until the Windows HTTP client is built: every request
// fails with ErrorKind::Other, so the rest of core builds and runs without it.
#include "ormavel/core/http/client.h"
#include "ormavel/core/http/url.h"

namespace ormavel::core::http {

struct Client::Shared {
  ClientOptions options;
};

Client::Client(ClientOptions options) : shared_(std::make_shared<Shared>()) {
  shared_->options = std::move(options);
}

std::chrono::milliseconds Client::timeout() const { return shared_->options.timeout; }

std::expected<Response, Error> Client::send(const Request& request) const {
  if (auto ok = check_method(request.method); !ok) return std::unexpected(ok.error());
  return std::unexpected(Error{ErrorKind::Other, "no HTTP transport in this build"});
}

std::expected<Url, std::string> parse_absolute_url(std::string_view) {
  return std::unexpected(std::string("no URL parser in this build"));
}

}  // namespace ormavel::core::http
