/*
 * Tests the build-time embedding helpers. hash_source produces CSP hash strings, inline_scripts
 * finds script bodies that have no src, collect_folder turns a folder into sorted, keyed files
 * with inline hashes, and table_source writes those files as C++ table text.
 */
#include "embed.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_dir.h"

namespace ormavel::ui::embed {
namespace {

TEST(Embed, HashSourceIsStandardBase64OfSha256) {
  EXPECT_EQ(hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(hash_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // 53 characters: 8 for 'sha256-, 44 for the padded base64 of a 32-byte digest, and 1 for the
  // closing quote.
  EXPECT_EQ(hash_source("x").size(), 53u);
}

// Tag names match in any case, and data-src does not count as src. A newline may precede
// attributes, a src value may be unquoted, and a closing tag may hold spaces. Bodies are kept
// verbatim, trailing newline included.
TEST(Embed, InlineScriptsAreThoseWithoutSrc) {
  const std::string html =
      "<html><head><SCRIPT>one()</SCRIPT>\n<script type=\"module\" src=\"/a.js\"></script>"
      "<script data-src=\"x\">two()\n</script><script\nsrc=/b.js></script><script type=module>three</script >"
      "</head></html>";
  EXPECT_EQ(inline_scripts(html), (std::vector<std::string_view>{"one()", "two()\n", "three"}));
  // An unclosed script yields no body.
  EXPECT_TRUE(inline_scripts("<p>no scripts</p><script>unclosed").empty());
}

// Keys are '/' plus the relative path, in byte order, so /assets/deep/… sorts before
// /assets/z-1.js.
TEST(Embed, CollectsSortedKeysAndWritesATable) {
  TestDir dir;
  std::filesystem::create_directories(dir / "assets" / "deep");
  std::ofstream(dir / "index.html") << "<script>a()</script>";
  std::ofstream(dir / "assets" / "z-1.js") << "export {}";
  std::ofstream(dir / "assets" / "deep" / "b.css") << "p{}";
  auto files = collect_folder(dir.path());
  ASSERT_TRUE(files) << files.error();
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[0].key, "/assets/deep/b.css");
  EXPECT_EQ((*files)[1].key, "/assets/z-1.js");
  EXPECT_EQ((*files)[2].key, "/index.html");
  EXPECT_EQ((*files)[2].inline_script_hashes, std::vector<std::string>{hash_source("a()")});
  const std::string source = table_source(*files);
  // Each row is written as key, data array, byte count and inline hashes: "export {}" is 9 bytes
  // in row 1, and index.html's inline array is kInline2.
  EXPECT_NE(source.find(R"({"/assets/z-1.js", kData1, 9, {}})"), std::string::npos);
  EXPECT_NE(source.find(hash_source("export {}")), std::string::npos);
  EXPECT_NE(source.find("kInline2"), std::string::npos);
  // A missing folder is an error, not an empty list.
  EXPECT_FALSE(collect_folder(dir / "missing"));
}

}  // namespace
}  // namespace ormavel::ui::embed
