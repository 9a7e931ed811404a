// ormavel-embed: turns a built web-app folder into the C++ source of the
// asset table (`shell/asset_table.h`): every file Brotli-compressed, the
// 'sha256-…' source of every script file, and of each HTML page's inline scripts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ormavel::ui::embed {

struct EmbeddedFile {
  std::string key;  // "/" + path relative to the folder, with "/" separators
  std::string bytes;
  std::string brotli;
  std::vector<std::string> inline_script_hashes;  // HTML pages only
};

// "'sha256-" + standard Base64 of the SHA-256 of `bytes` + "'".
std::string hash_source(std::string_view bytes);

// The text of each inline script (a <script> element without a src
// attribute) of an HTML page, in order.
std::vector<std::string_view> inline_scripts(std::string_view html);

// Every regular file below `folder`, sorted by key, compressed. The error
// names the file that could not be read or compressed.
std::expected<std::vector<EmbeddedFile>, std::string> collect_folder(const std::filesystem::path& folder);

// The C++ source defining `embedded_asset_table()` for `files`.
std::string table_source(const std::vector<EmbeddedFile>& files);

bool is_script_key(std::string_view key);

}  // namespace ormavel::ui::embed
