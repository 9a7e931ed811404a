/*
 * Tests the embedded web-asset table: path lookup with percent decoding and fallbacks, content
 * types by extension, and a Content-Security-Policy built from global script hashes plus a page's
 * own inline hashes. It also tests the generated fixture table, whose entries must decompress back
 * to the fixture files byte for byte. A small hand-made table of zero-size rows serves the lookup
 * and policy tests.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>

#include <fstream>

#include "embed.h"

namespace ormavel::ui {
namespace {

// C++ forbids zero-length arrays, so a one-byte array backs rows whose size is 0.
constexpr std::uint8_t kNoBytes[] = {0};
constexpr std::string_view kPageHashes[] = {"'sha256-page'"};
// Only /index.html carries page-specific script hashes.
constexpr EmbeddedAsset kRows[] = {
    {"/assets/main-1.js", kNoBytes, 0, {}},
    {"/docs/index.html", kNoBytes, 0, {}},
    {"/index.html", kNoBytes, 0, kPageHashes},
    {"/legal.html", kNoBytes, 0, {}},
    {"/my file.txt", kNoBytes, 0, {}},
};
constexpr std::string_view kScripts[] = {"'sha256-one'", "'sha256-two'"};
const AssetTable kTable{kRows, kScripts};

// Paths are decoded and then matched exactly. An extensionless path resolves to its .html file or
// its /index.html. Unknown paths, including missing /assets files and bad escapes, fall back to
// /index.html.
TEST(AssetLookup, FallbacksAndDecoding) {
  struct Case {
    std::string_view path, key;
  };
  const Case cases[] = {
      {"/assets/main-1.js", "/assets/main-1.js"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/settings", "/index.html"},
      {"/assets/x.js", "/index.html"},
      {"/legal", "/legal.html"},
      {"/docs", "/docs/index.html"},
      {"/my%20file.txt", "/my file.txt"},
      {"/%61ssets/main-1.js", "/assets/main-1.js"},
      {"/%zz", "/index.html"},
      {"//index.html", "/index.html"},
  };
  for (const Case& c : cases) {
    const EmbeddedAsset* asset = lookup_asset(kTable, c.path);
    ASSERT_NE(asset, nullptr) << c.path;
    EXPECT_EQ(asset->key, c.key) << c.path;
  }
  // The first two rows contain no /index.html, so an unknown path has no fallback and yields
  // nullptr.
  const AssetTable without_index{std::span(kRows, 2), {}};
  EXPECT_EQ(lookup_asset(without_index, "/nothing"), nullptr);
  // Escapes decode in either case; the trailing incomplete %4 is kept as is.
  EXPECT_EQ(percent_decode("%2F%2f%4"), "//%4");
}

TEST(AssetLookup, ContentTypes) {
  EXPECT_EQ(content_type("/index.html"), "text/html");
  EXPECT_EQ(content_type("/assets/a-1.js"), "text/javascript");
  EXPECT_EQ(content_type("/assets/a-1.css"), "text/css");
  EXPECT_EQ(content_type("/logo.svg"), "image/svg+xml");
  // Extensionless or unknown names are served as generic bytes.
  EXPECT_EQ(content_type("/blob"), "application/octet-stream");
}

TEST(ContentSecurityPolicy, GlobalAndPageHashes) {
  // script-src lists 'self', then the table's hashes in order, then the page's own. The other
  // directives are fixed.
  EXPECT_EQ(content_security_policy(kTable, kRows[2]),
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "script-src 'self' 'sha256-one' 'sha256-two' 'sha256-page'; connect-src 'self'; font-src 'self' data:; "
            "frame-src 'none'");
  // A page without its own hashes gets only the global ones.
  EXPECT_NE(content_security_policy(kTable, kRows[3]).find("script-src 'self' 'sha256-one' 'sha256-two'; "),
            std::string::npos);
}

// Appends the key, which starts with '/', to the fixture folder path ORMAVEL_FIXTURE_WEB.
std::string read_fixture(std::string_view key) {
  std::ifstream in(std::string(ORMAVEL_FIXTURE_WEB) + std::string(key), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The global script hashes are those of the two .js fixtures in this order, and index.html carries
// one inline script hash.
TEST(FixtureTable, HoldsEveryFileWithItsHashes) {
  const AssetTable& table = embedded_asset_table();
  ASSERT_EQ(table.assets.size(), 4u);
  for (const EmbeddedAsset& asset : table.assets) {
    auto bytes = decompress_asset(asset);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, read_fixture(asset.key)) << asset.key;
  }
  const std::vector<std::string_view> scripts(table.script_hashes.begin(), table.script_hashes.end());
  EXPECT_EQ(scripts, (std::vector<std::string_view>{embed::hash_source(read_fixture("/assets/lazy-7b2e4c10.js")),
                                                    embed::hash_source(read_fixture("/assets/main-3c9d81aa.js"))}));
  const EmbeddedAsset* page = find_asset(table, "/index.html");
  ASSERT_NE(page, nullptr);
  ASSERT_EQ(page->inline_script_hashes.size(), 1u);
  EXPECT_EQ(page->inline_script_hashes[0],
            embed::hash_source(R"(document.documentElement.dataset.inline = "ran";)"));
}

// Decompression fails when the recorded size disagrees with the decoded size, and when the stream
// is cut to half.
TEST(FixtureTable, CorruptStreamIsAnError) {
  const EmbeddedAsset& real = embedded_asset_table().assets[0];
  EmbeddedAsset wrong_size = real;
  wrong_size.size += 1;
  EXPECT_FALSE(decompress_asset(wrong_size));
  EmbeddedAsset cut = real;
  cut.brotli = cut.brotli.first(cut.brotli.size() / 2);
  EXPECT_FALSE(decompress_asset(cut));
}

}  // namespace
}  // namespace ormavel::ui
