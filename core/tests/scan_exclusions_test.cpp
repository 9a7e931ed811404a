// The exclusion dialect is plain text matching, the same on every system: these
// tables run in the Linux and the Windows test programs alike.
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ormavel/core/scan/exclusions.h"
#include "ormavel/core/scan/scan.h"
#include "test_dir.h"

namespace ormavel::core::scan {
namespace {

TEST(GlobPattern, Matching) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"*\\node_modules", "/home/u/src/app/node_modules", true},
      {"*/node_modules", "C:\\Users\\u\\app\\node_modules", true},
      {"*/node_modules", "/home/u/node_modules_old", false},
      {"*.TMP", "/tmp/a.tmp", false},
      {"*.tmp", "/tmp/a.tmp", true},
      {"*.tmp", "/tmp/a.tmp/inner", false},  // the whole text must match
      {"/data/*", "/data/a/b/c", true},     // "*" crosses separators
      {"/data/?", "/data/\xc3\xa9", true},  // "?" is one character, not one byte
      {"/data/?", "/data/ab", false},
      {"**/cache", "/var/cache", true},
      {"**/cache", "cache", true},
      {"/a/**/b", "/a/b", true},
      {"/a/**/b", "/a/x/y/b", true},
      {"/a/**/b", "/a/xb", false},
      {"/a/**", "/a/x/y", true},
      {"/a/[bc]at", "/a/cat", true},
      {"/a/[!bc]at", "/a/cat", false},
      {"/a/[!bc]at", "/a/rat", true},
      {"/a/[a-c]x", "/a/bx", true},
      {"/a/[a-c]x", "/a/dx", false},
      {"/a/[]]", "/a/]", true},
      {"/home/*/.cache", "/home/u/.cache", true},
      {"*", "/.hidden", true},
      {"/a\\b", "/a/b", true},
      // Patterns as a Windows user writes them, against the paths a Windows walk gives.
      {"C:\\Users\\*\\AppData", "C:\\Users\\u\\AppData", true},
      {"C:/Users/*/AppData", "C:\\Users\\u\\AppData", true},
      {"C:\\Users\\u\\Documents", "C:/Users/u/Documents", true},
      {"C:\\Users\\*\\AppData\\**", "C:\\Users\\u\\AppData\\Local\\Temp", true},
      {"**\\Temp", "C:\\Users\\u\\Temp", true},
      {"C:\\a\\**\\b", "C:\\a\\b", true},
      {"C:\\a\\**\\b", "C:\\a\\x\\y\\b", true},
      {"\\\\server\\share\\*.bak", "\\\\server\\share\\x.bak", true},
      {"c:\\users\\u", "C:\\Users\\u", false},  // letters stay case-sensitive
      {"C:\\Users\\u\\?", "C:\\Users\\u\\\xc3\xa9", true},
  };
  for (const auto& c : cases) {
    auto pattern = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern;
    EXPECT_EQ(pattern->matches(c.path), c.matches) << c.pattern << " vs " << c.path;
  }
}

TEST(GlobPattern, Refusals) {
  for (const char* text : {"/a/***", "***", "/a/**b", "/a/b**", "x**/y", "/a/[bc", "[", "/a/[]", "/a/[!]",
                           "C:\\a\\**b", "C:\\a\\b**", "C:\\***"}) {
    EXPECT_FALSE(GlobPattern::compile(text)) << text;
  }
  for (const char* text : {"", "**", "/a/**", "**/x", "*", "/a/[!]]", "C:\\**", "**\\x"}) {
    EXPECT_TRUE(GlobPattern::compile(text)) << text;
  }
  Exclusions mixed = compile_exclusions({"*.tmp", "/a/***", "*.log"});
  EXPECT_TRUE(mixed.has_invalid);
  EXPECT_EQ(mixed.patterns.size(), 2u);
}

TEST(Exclusions, EitherSeparatorExcludesANativePath) {
  const Exclusions exclusions = compile_exclusions({"*\\node_modules", "C:/Users/*/AppData/**"});
  ASSERT_FALSE(exclusions.has_invalid);
  EXPECT_TRUE(exclusions.excludes("C:\\src\\app\\node_modules"));
  EXPECT_TRUE(exclusions.excludes("/home/u/app/node_modules"));
  EXPECT_TRUE(exclusions.excludes("C:\\Users\\u\\AppData\\Local"));
  EXPECT_FALSE(exclusions.excludes("C:\\Users\\u\\Documents"));
}

// The walk's own paths (with "\\" on Windows, "/" elsewhere) meet patterns
// written with either separator.
TEST(Exclusions, AWalkLeavesOutWhatEitherSeparatorNames) {
  TestDir dir;
  const std::filesystem::path root = dir / "Docs";
  std::filesystem::create_directories(root / "app" / "node_modules" / "pkg");
  std::filesystem::create_directories(root / "cache" / "inner");
  std::ofstream(root / "app" / "main.js") << "x";
  std::ofstream(root / "app" / "node_modules" / "pkg" / "index.js") << "x";
  std::ofstream(root / "cache" / "inner" / "blob") << "x";
  for (const char* cache : {"*\\cache", "*/cache"}) {
    auto result = scan_roots(compile_exclusions({"*\\node_modules", cache}), {root});
    ASSERT_TRUE(result) << result.error().message();
    std::set<std::string> names;
    for (const auto& entry : *result) names.insert(entry.relative_path);
    EXPECT_EQ(names, (std::set<std::string>{"Docs", "Docs/app", "Docs/app/main.js"})) << cache;
  }
}

}  // namespace
}  // namespace ormavel::core::scan
