/*
 * Tests the path rules the restore relies on: parsing user-given relative paths into names,
 * lexical normalisation, whether a candidate stays inside the target, refusal of links along a
 * destination path, folding the target's own name into the selection, and mapping a path back
 * relative to the target. Most cases run from tables; the link cases build real folders in a
 * TestDir and make the links with a helper that differs by platform.
 */
#include "restore/path_rules.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "test_dir.h"
#ifdef _WIN32
#include "windows_testing.h"
#endif

namespace ormavel::daemon::restore {
namespace {

namespace fs = std::filesystem;

// A symbolic link at `link` to the folder `target`.
void link_folder(const fs::path& target, const fs::path& link) {
#ifdef _WIN32
  ASSERT_TRUE(plant_link(link, target)) << link;
#else
  fs::create_symlink(target, link);
#endif
}

// Builds a RelativePath straight from its names, with no parsing.
RelativePath rel(std::vector<std::string> names) { return RelativePath{std::move(names)}; }

TEST(RestorePathRules, ParseRelativePath) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> names;  // none: refused
  };
  // Both kinds of slash separate names; repeated or trailing separators and "." names are dropped,
  // and "." alone gives an empty list. Empty text, rooted paths, drive letters, server paths, any
  // "..", and an embedded NUL are all refused, while a ":" inside a later name is accepted.
  const std::vector<Case> cases = {
      {"Documents/a.txt", {{"Documents", "a.txt"}}},
      {"Documents\\a.txt", {{"Documents", "a.txt"}}},
      {"///a//b/", {{"a", "b"}}},
      {"./a", {{"a"}}},
      {"a/./b", {{"a", "b"}}},
      {".", {{}}},
      {"./", {{}}},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"///", std::nullopt},
      {"\\a", std::nullopt},
      {"/\\a", std::nullopt},
      {"C:\\a", std::nullopt},
      {"C:a", std::nullopt},
      {"c:", std::nullopt},
      {"\\\\server\\share", std::nullopt},
      {"\\\\?\\C:\\a", std::nullopt},
      {"..", std::nullopt},
      {"a/../b", std::nullopt},
      {"a/../..", std::nullopt},
      {"a\\..", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"a/b:c", {{"a", "b:c"}}},
      {"Ünïcode/ÅB", {{"Ünïcode", "ÅB"}}},
  };
  // Every refused text has to be refused by all three entry points: parse_relative_path,
  // checked_restore_path with the message "Invalid restore path", and normalize_selection_path.
  for (const auto& c : cases) {
    const auto parsed = parse_relative_path(c.text);
    if (!c.names) {
      // The display() call runs only when the expectation fails, that is when parsed holds a
      // value.
      EXPECT_FALSE(parsed) << "'" << c.text << "' gave " << parsed->display();
      EXPECT_EQ(checked_restore_path(c.text).error(), "Invalid restore path") << c.text;
      EXPECT_FALSE(normalize_selection_path(c.text)) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->names, *c.names) << c.text;
  }
  // normalize_selection_path gives a rooted form with forward slashes, and "./" becomes "/".
  EXPECT_EQ(normalize_selection_path("Documents\\a.txt"), "/Documents/a.txt");
  EXPECT_EQ(normalize_selection_path("./"), "/");
}

TEST(RestorePathRules, LexicalNormalisationAndTargetContainment) {
  EXPECT_EQ(normalize_lexically("/a/../b"), fs::path("/b"));
  // Climbing above the root gives an empty path, while a relative ".." gives no value at all.
  EXPECT_EQ(normalize_lexically("/a/../.."), fs::path(""));
  EXPECT_EQ(normalize_lexically("/a/./b/"), fs::path("/a/b"));
  EXPECT_FALSE(normalize_lexically(".."));

  TestDir dir;
  const fs::path target = dir.path() / "T";
  fs::create_directories(target);
  fs::create_directories(dir.path() / "elsewhere");
  // A link inside the target that leads to a folder outside it.
  link_folder(dir.path() / "elsewhere", target / "junction");
  struct Case {
    fs::path candidate;
    bool inside;
  };
  // The sibling "Tx" shares the text prefix but is outside, so the comparison works by component.
  // The link itself, and anything below it, also count as outside.
  for (const auto& c : {Case{target / "x", true}, Case{target, true}, Case{target / "deep" / "er", true},
                        Case{dir.path() / "Tx", false}, Case{target / ".." / "x", false},
                        Case{target / "junction", false}, Case{target / "junction" / "f", false}}) {
    EXPECT_EQ(is_inside_target(target, c.candidate), c.inside) << c.candidate;
  }
}

TEST(RestorePathRules, ReparsePointsOnAnyExistingElementAreRefused) {
#ifdef _WIN32
  if (running_under_wine()) GTEST_SKIP() << "Wine gap: this case does not finish under Wine; not looked into yet";
#endif
  TestDir dir;
  fs::create_directories(dir.path() / "real");
  link_folder(dir.path() / "real", dir.path() / "link");
  // Elements that do not exist yet below a real folder pass; only elements that exist are checked.
  EXPECT_TRUE(refuse_reparse_points(dir.path() / "real" / "not" / "yet"));
  // The link is refused both as the last element and when it sits in the middle of a longer path.
  EXPECT_EQ(refuse_reparse_points(dir.path() / "link").error(), "Restore destination contains a reparse point");
  EXPECT_EQ(refuse_reparse_points(dir.path() / "link" / "not" / "yet").error(),
            "Restore destination contains a reparse point");
  // A file where a folder would be is absence, not a refusal.
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_TRUE(refuse_reparse_points(dir.path() / "file" / "below"));
}

TEST(RestorePathRules, TargetNameFoldingAndStripping) {
  const fs::path target = "/Restore/Documents";
  const std::vector<RelativePath> same = {rel({"Documents", "a"}), rel({"Documents", "b"})};
  const std::vector<RelativePath> mixed = {rel({"Documents", "a"}), rel({"Pictures", "b"})};
  const std::vector<RelativePath> other_case = {rel({"documents", "a"})};
  const std::vector<RelativePath> with_empty = {rel({"Documents"}), rel({})};
  // True only when every path's first name equals the target's last name with the same case, no
  // path is empty, the list is not empty, and the target has a name; a trailing slash on the
  // target is ignored.
  EXPECT_TRUE(shares_target_name(target, same));
  EXPECT_TRUE(shares_target_name("/Restore/Documents/", same));
  EXPECT_FALSE(shares_target_name(target, mixed));
  EXPECT_FALSE(shares_target_name(target, other_case));
  EXPECT_FALSE(shares_target_name(target, with_empty));
  EXPECT_FALSE(shares_target_name(target, {}));
  EXPECT_FALSE(shares_target_name("/", same));

  // With true the first name is dropped, so a path of one name becomes empty; with false the path
  // is returned unchanged.
  EXPECT_EQ(strip_first_component(rel({"Documents"}), true), rel({}));
  EXPECT_EQ(strip_first_component(rel({"Documents", "a"}), true), rel({"a"}));
  EXPECT_EQ(strip_first_component(rel({"Documents"}), false), rel({"Documents"}));
  EXPECT_EQ(destination_in(target, rel({"a", "b"})), fs::path("/Restore/Documents/a/b"));
}

TEST(RestorePathRules, RelativeToTarget) {
  // A trailing slash on the target is ignored, and the target itself gives an empty path.
  EXPECT_EQ(relative_to_target("/t", "/t/a/b")->names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(relative_to_target("/t/", "/t/a")->names, std::vector<std::string>{"a"});
  EXPECT_TRUE(relative_to_target("/t", "/t")->empty());
  // A sibling that shares the prefix, a ".." or "." component, and a parent of the target all give
  // no value; unlike parse_relative_path, "." is refused here rather than dropped.
  EXPECT_FALSE(relative_to_target("/t", "/tx/a"));
  EXPECT_FALSE(relative_to_target("/t", "/t/../x"));
  EXPECT_FALSE(relative_to_target("/t", "/t/./x"));
  EXPECT_FALSE(relative_to_target("/t/a", "/t"));
}

}  // namespace
}  // namespace ormavel::daemon::restore
