/*
 * Answers the window's custom-scheme requests from the embedded asset table. A request path is
 * percent-decoded, then tried against the sorted keys by binary search, falling back through
 * suffixed forms to the index page. The row found yields its MIME type from the key's extension,
 * its Brotli stream decompressed to exactly the recorded size and, for HTML, a policy listing the
 * table's script sources.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

namespace ormavel::ui {
namespace {

// Value of one hex digit in either case, or -1 so the caller copies a malformed escape unchanged.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

// lower_bound needs the rows sorted by plain string comparison; it gives the first row not less
// than key, so a different key there means the key is absent.
const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view key) {
  auto found = std::lower_bound(table.assets.begin(), table.assets.end(), key,
                                [](const EmbeddedAsset& asset, std::string_view k) { return asset.key < k; });
  if (found == table.assets.end() || found->key != key) return nullptr;
  return &*found;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two bytes must follow the '%': "%41" becomes "A", while "%zz", or "%4" at the end, is copied
    // byte by byte.
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

const EmbeddedAsset* lookup_asset(const AssetTable& table, std::string_view path) {
  std::string decoded = percent_decode(path);
  std::string_view rest = decoded;
  // An empty path becomes the index page; a leading slash is removed and put back, so "a" and "/a"
  // give the same key.
  if (rest.empty()) rest = "index.html";
  if (rest.front() == '/') rest.remove_prefix(1);
  const std::string key = "/" + std::string(rest);
  // "/settings" tries "/settings", "/settings.html", "/settings/index.html", then "/index.html";
  // that last try answers every unknown path with the index page.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (const EmbeddedAsset* asset = find_asset(table, candidate)) return asset;
  }
  return nullptr;
}

std::string_view content_type(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain"},
  }};
  // Case-sensitive: "/logo.PNG" gets the octet-stream default.
  for (const auto& [extension, type] : kTypes) {
    if (ends_with(key, extension)) return type;
  }
  return "application/octet-stream";
}

std::string content_security_policy(const AssetTable& table, const EmbeddedAsset& page) {
  std::string scripts = "'self'";
  // Table-wide sources come before the page's own, one space apart: sources A and B give "'self' A
  // B".
  for (std::string_view source : table.script_hashes) fmt::format_to(std::back_inserter(scripts), " {}", source);
  for (std::string_view source : page.inline_script_hashes) fmt::format_to(std::back_inserter(scripts), " {}", source);
  // The bridge is a message handler, not HTTP, so no loopback origin is needed in connect-src.
  return fmt::format(
      "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src {}; "
      "connect-src 'self'; font-src 'self' data:; frame-src 'none'",
      scripts);
}

std::expected<std::string, std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  std::size_t decoded_size = out.size();
  // One extra byte of room would hide a stream longer than recorded; the exact size is checked instead.
  BrotliDecoderResult result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &decoded_size,
                                                       reinterpret_cast<std::uint8_t*>(out.data()));
  // A stream that ends early leaves decoded_size below the recorded size and fails like a corrupt
  // one.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != asset.size) {
    return std::unexpected(fmt::format("{}: the embedded copy does not decode", asset.key));
  }
  return out;
}

}  // namespace ormavel::ui
