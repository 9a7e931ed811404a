// Serving the embedded web app: which row answers a request path, its content
// type, its bytes, and the content security policy of an HTML page.
// Pure functions over an `AssetTable`; safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/asset_table.h"

namespace ormavel::ui {

// The row of exactly `key`, or null.
const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view key);

// The row that answers the request path `path` (percent-encoded, without query):
// the key itself, then with ".html", then with "/index.html", then "/index.html";
// null when even that is missing.
const EmbeddedAsset* lookup_asset(const AssetTable& table, std::string_view path);

// `text` with every "%XY" of two hex digits decoded; other bytes unchanged.
std::string percent_decode(std::string_view text);

// The MIME type for the key's extension ("application/octet-stream" when unknown).
std::string_view content_type(std::string_view key);

// The policy sent with an HTML page: every script file's source and the
// page's own inline-script sources in script-src.
std::string content_security_policy(const AssetTable& table, const EmbeddedAsset& page);

// The row's decompressed bytes; the error names a stream that does not decode
// to exactly the recorded size.
std::expected<std::string, std::string> decompress_asset(const EmbeddedAsset& asset);

}  // namespace ormavel::ui
