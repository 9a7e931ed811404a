// The web app as built, embedded into the program: one row per file, its bytes
// Brotli-compressed, with the 'sha256-…' sources the page's policy admits.
// `ormavel-embed` writes the one definition of `embedded_asset_table` at build
// time; rows are sorted by key. Read-only; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ormavel::ui {

struct EmbeddedAsset {
  std::string_view key;  // "/index.html", "/assets/main-1a2b3c4d.js", ...
  std::span<const std::uint8_t> brotli;
  std::size_t size;  // bytes once decompressed
  // Sources of this HTML page's own inline scripts; empty for other files.
  std::span<const std::string_view> inline_script_hashes;
};

struct AssetTable {
  std::span<const EmbeddedAsset> assets;                 // sorted by key
  std::span<const std::string_view> script_hashes;       // one per script file, for every page
};

const AssetTable& embedded_asset_table();

}  // namespace ormavel::ui
