#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "../src/scan/walk.h"
#include "ormavel/core/scan/exclusions.h"
#include "ormavel/core/scan/scan.h"
#include "test_dir.h"

namespace ormavel::core::scan {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& path, std::string_view content = "x") {
  std::ofstream(path) << content;
}

std::map<std::string, const ScanEntry*> by_relative(const std::vector<ScanEntry>& entries) {
  std::map<std::string, const ScanEntry*> out;
  for (const auto& e : entries) out[e.relative_path] = &e;
  return out;
}

std::size_t open_fds() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

TEST(ScanRoots, DescribesTheTreeAndLeavesOutExcludedPaths) {
  TestDir dir;
  const fs::path root = dir / "Docs";
  fs::create_directories(root / "sub" / "deeper");
  fs::create_directories(root / "app" / "node_modules" / "pkg");
  fs::create_directories(root / "locked");
  touch(root / "a.txt", "hello");
  touch(root / "b.TMP");
  touch(root / "c.tmp");
  touch(root / "sub" / "deeper" / "d.txt");
  touch(root / "app" / "node_modules" / "pkg" / "index.js");
  touch(root / "locked" / "inside.txt");
  touch(root / "readonly.txt");
  touch(root / "bad\xff.txt");  // not UTF-8: stored with a replacement character
  fs::create_symlink("a.txt", root / "link");
  ::chmod((root / "locked").c_str(), 0555);
  ::chmod((root / "readonly.txt").c_str(), 0444);

  auto result = scan_roots(compile_exclusions({"*\\node_modules", "*.tmp"}), {root});
  ::chmod((root / "locked").c_str(), 0755);
  ASSERT_TRUE(result) << result.error().message();
  auto found = by_relative(*result);
  std::set<std::string> names;
  for (const auto& [name, entry] : found) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"Docs", "Docs/a.txt", "Docs/b.TMP", "Docs/sub",
                                          "Docs/sub/deeper", "Docs/sub/deeper/d.txt", "Docs/app",
                                          "Docs/locked", "Docs/locked/inside.txt",
                                          "Docs/readonly.txt", "Docs/link",
                                          "Docs/bad\xef\xbf\xbd.txt"}));
  EXPECT_EQ(result->front().relative_path, "Docs");
  const ScanEntry& file = *found["Docs/a.txt"];
  EXPECT_EQ(file.path, root / "a.txt");
  EXPECT_EQ(file.entry_type, "file");
  EXPECT_EQ(file.mode, "0644");
  EXPECT_EQ(file.size, 5u);
  EXPECT_FALSE(file.is_dir);
  EXPECT_EQ(found["Docs/sub"]->entry_type, "directory");
  EXPECT_EQ(found["Docs/sub"]->mode, "0755");
  EXPECT_TRUE(found["Docs/sub"]->is_dir);
  EXPECT_EQ(found["Docs/locked"]->mode, "0444");
  EXPECT_EQ(found["Docs/locked/inside.txt"]->mode, "0644");
  EXPECT_EQ(found["Docs/readonly.txt"]->mode, "0444");
  EXPECT_EQ(found["Docs/link"]->entry_type, "symlink");
  EXPECT_EQ(found["Docs/link"]->size, 5u);  // the link's own size: its target text "a.txt"
  EXPECT_FALSE(found["Docs/link"]->is_dir);

  // Every directory comes before what it holds.
  auto position = [&](const std::string& name) {
    return std::find_if(result->begin(), result->end(),
                        [&](const ScanEntry& e) { return e.relative_path == name; }) -
           result->begin();
  };
  EXPECT_LT(position("Docs/sub"), position("Docs/sub/deeper"));
  EXPECT_LT(position("Docs/sub/deeper"), position("Docs/sub/deeper/d.txt"));
}

TEST(ScanRoots, RootsInOrderWithLinksSkipsAndFailures) {
  TestDir dir;
  fs::create_directories(dir / "one" / "Photos");
  fs::create_directories(dir / "two" / "Photos");
  fs::create_directories(dir / "target");
  touch(dir / "one" / "Photos" / "p.jpg");
  touch(dir / "target" / "t.txt");
  touch(dir / "single.txt");
  fs::create_symlink(dir / "target", dir / "linked");
  fs::create_symlink(dir / "nowhere", dir / "dangling");

  const std::vector<fs::path> roots = {dir / "one" / "Photos", dir / "excluded", dir / "dangling",
                                       dir / "linked", dir / "two" / "Photos", dir / "single.txt"};
  fs::create_directories(dir / "excluded");
  auto result = scan_roots(compile_exclusions({(dir / "excluded").string()}), roots);
  ASSERT_TRUE(result) << result.error().message();
  std::vector<std::string> order;
  for (const auto& e : *result) order.push_back(e.relative_path);
  EXPECT_EQ(order, (std::vector<std::string>{"Photos", "Photos/p.jpg", "linked", "linked/t.txt",
                                             "Photos-2", "single.txt"}));
  EXPECT_EQ(result->at(2).entry_type, "symlink");
  EXPECT_FALSE(result->at(2).is_dir);

  auto missing = scan_roots(compile_exclusions({}), {dir / "one", dir / "absent"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "IO error: " + (dir / "absent").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(scan_roots(compile_exclusions({"*.tmp", "a***"}), {dir / "one"}).error().message(),
            "IO error: Invalid exclusion pattern");
}

TEST(ScanRoots, EntryVanishingDuringTheWalkFailsTheScan) {
  TestDir dir;
  fs::create_directories(dir / "root");
  touch(dir / "root" / "doomed.txt");
  // The listing is read when the directory opens; deleting then leaves a listed entry behind.
  auto result = scan_roots_observed(compile_exclusions({}), {dir / "root"},
                                    [&] { fs::remove(dir / "root" / "doomed.txt"); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "IO error: " + (dir / "root" / "doomed.txt").string() +
                                          ": No such file or directory (os error 2)");
}

TEST(ScanRoots, DeepWalkKeepsAtMostTenDirectoriesOpen) {
  TestDir dir;
  fs::path deepest = dir / "root";
  std::set<std::string> expected = {"root"};
  std::string relative = "root";
  for (int depth = 0; depth < 30; ++depth) {
    fs::create_directories(deepest);
    // Siblings on both sides of the subfolder in any listing order, so that
    // ancestors stay open and a listing cut short by the bound is resumed from memory.
    for (int f = 0; f < 20; ++f) {
      const std::string name = "f" + std::to_string(depth) + "_" + std::to_string(f);
      if (f == 10) fs::create_directories(deepest / ("d" + std::to_string(depth)));
      touch(deepest / name);
      expected.insert(relative + "/" + name);
    }
    deepest /= "d" + std::to_string(depth);
    relative += "/d" + std::to_string(depth);
    expected.insert(relative);
  }
  fs::create_directories(deepest);
  const std::size_t baseline = open_fds();
  std::size_t most = 0;
  auto result = scan_roots_observed(compile_exclusions({}), {dir / "root"},
                                    [&] { most = std::max(most, open_fds()); });
  ASSERT_TRUE(result) << result.error().message();
  std::set<std::string> found;
  for (const auto& e : *result) found.insert(e.relative_path);
  EXPECT_EQ(found, expected);
  EXPECT_EQ(result->size(), expected.size());
  // Counting /proc/self/fd opens one handle of its own.
  EXPECT_LE(most, baseline + kMaxOpenDirectories);
  EXPECT_GE(most, baseline + kMaxOpenDirectories);
}

TEST(ScanRoots, ParallelWalkFindsWhatOneWalkFinds) {
  TestDir dir;
  const fs::path root = dir / "root";
  for (int d = 0; d < 12; ++d) {
    const fs::path sub = root / ("d" + std::to_string(d)) / ("e" + std::to_string(d % 3));
    fs::create_directories(sub);
    for (int f = 0; f < 15; ++f) touch(sub / ("f" + std::to_string(f) + (f % 5 == 0 ? ".tmp" : ".txt")));
  }
  fs::create_directories(root / "empty");
  fs::create_symlink("d1", root / "link");
  ASSERT_EQ(::mkfifo((root / "d2" / "pipe").c_str(), 0600), 0);
  touch(dir / "single.txt");

  const auto exclusions = compile_exclusions({"*.tmp", "*/d3"});
  const std::vector<fs::path> roots = {root, dir / "single.txt", root / "d4"};
  ScanSkips one_skips, many_skips;
  auto one = scan_roots(exclusions, roots, &one_skips, 1);
  ASSERT_TRUE(one) << one.error().message();
  const auto key = [](const ScanEntry& e) {
    return std::tuple(e.relative_path, e.path, e.entry_type, e.mode, e.size, e.modified, e.is_dir);
  };
  std::vector<decltype(key(one->front()))> expected;
  for (const auto& e : *one) expected.push_back(key(e));
  std::sort(expected.begin(), expected.end());
  for (const std::size_t threads : {2, 4, 64}) {
    SCOPED_TRACE(threads);
    auto many = scan_roots(exclusions, roots, &many_skips, threads);
    ASSERT_TRUE(many) << many.error().message();
    std::vector<decltype(key(one->front()))> found;
    for (const auto& e : *many) found.push_back(key(e));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected);
    EXPECT_EQ(many_skips, one_skips);
    EXPECT_EQ(many_skips.special_files, 1u);
  }
}

}  // namespace
}  // namespace ormavel::core::scan
