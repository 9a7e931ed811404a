// Absolute URLs parsed by libcurl's URL parser.
#include "ormavel/core/http/url.h"

#include <algorithm>
#include <memory>

#include <curl/curl.h>

namespace ormavel::core::http {
namespace {

// Lets unique_ptr release the libcurl handle on every return path of parse_absolute_url.
struct UrlHandleDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

// A part the URL does not have reads as empty.
std::string url_part(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  // Any libcurl error, such as a URL with no port, reads as the empty string, so an absent part
  // and a failed read look the same.
  if (curl_url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

bool is_default_port(std::string_view scheme, std::string_view port) {
  return (scheme == "https" && port == "443") || (scheme == "http" && port == "80");
}

}  // namespace

std::expected<Url, std::string> parse_absolute_url(std::string_view text) {
  std::unique_ptr<CURLU, UrlHandleDeleter> u(curl_url());
  if (!u) return std::unexpected(std::string("out of memory"));
  const std::string input(text);
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, input.c_str(),
                                    CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  Url url;
  url.scheme = lower(url_part(u.get(), CURLUPART_SCHEME));
  url.host = lower(url_part(u.get(), CURLUPART_HOST));
  url.port = url_part(u.get(), CURLUPART_PORT);
  if (is_default_port(url.scheme, url.port)) url.port.clear();
  url.path = url_part(u.get(), CURLUPART_PATH);
  return url;
}

}  // namespace ormavel::core::http
