/*
 * Tests how policy paths are turned into concrete paths. Environment references are expanded under
 * the POSIX and Windows rule sets, wildcard syntax is checked, and single-'*' patterns are
 * expanded against a real temporary tree. kEnv is the fixed variable map for the expansion cases.
 * ExpandWildcardTest builds a Users folder with mixed-case folders, a file and a file whose name
 * contains a backslash. expand_policy_path combines both steps, expanding variables first, so a
 * '*' that comes from a variable still acts as a wildcard.
 */
#include "ormavel/core/policy/expand.h"

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "test_dir.h"

namespace ormavel::core::policy {
namespace {

namespace fs = std::filesystem;

// This map holds a name with a space and a value that itself contains '%' and '$'. It also holds a
// value of "*" and a value that the expansion refuses to insert ($BAD stays whole below).
const Environment kEnv = {
    {"HOME", "/home/ann"},       {"USERPROFILE", "C:\\Users\\Ann"}, {"Recycle", "bin"},
    {"MY_VAR_2", "two"},         {"MY", "short"},                   {"PCT", "50%$HOME"},
    {"STAR", "*"},               {"BAD", "\xff\xfe"},                {"odd name", "spaced"},
};

struct EnvCase {
  std::string_view text;
  PathRules rules;
  std::string_view expected;
};

// $NAME takes the whole run of name characters. If that run names no variable, the reference stays
// as written, so "$MY_VAR_2x" is unchanged while "$MY_VAR_2/x" expands. In "$$HOME" the first '$'
// has no name after it, so it stays and $HOME expands. Both "$" and "%...%" forms work under both
// rule sets, and "%%" collapses to one '%'.
TEST(ExpandEnvVars, ReferencesUnderBothRuleSets) {
  const EnvCase cases[] = {
      {"$HOME/docs", kPosixRules, "/home/ann/docs"},
      {"%USERPROFILE%\\Desktop", kWindowsRules, "C:\\Users\\Ann\\Desktop"},
      // Names are case-sensitive on Linux, not on Windows.
      {"$home/docs", kPosixRules, "$home/docs"},
      {"$home/docs", kWindowsRules, "/home/ann/docs"},
      {"%userprofile%", kPosixRules, "%userprofile%"},
      {"%userprofile%", kWindowsRules, "C:\\Users\\Ann"},
      // The whole run of name characters is the name, even after a digit.
      {"$MY_VAR_2x", kPosixRules, "$MY_VAR_2x"},
      {"$MY_VAR_2/x", kPosixRules, "two/x"},
      {"$MY-x", kPosixRules, "short-x"},
      {"$ x", kPosixRules, "$ x"},
      {"a$", kPosixRules, "a$"},
      {"$$HOME", kPosixRules, "$/home/ann"},
      {"100%%", kPosixRules, "100%"},
      {"%UNSET_VARIABLE%\\x", kWindowsRules, "%UNSET_VARIABLE%\\x"},
      {"50% of $HOME", kPosixRules, "50% of $HOME"},
      {"%odd name%", kPosixRules, "spaced"},
      // Values go in literally; a reference that is not replaced stays whole.
      {"$PCT", kPosixRules, "50%$HOME"},
      {"$BAD/x", kPosixRules, "$BAD/x"},
      {"C:\\$Recycle.Bin", kWindowsRules, "C:\\bin.Bin"},
      {"C:\\$Recycle.Bin", kPosixRules, "C:\\bin.Bin"},
      {"$UNSET_VARIABLE%HOME%", kPosixRules, "$UNSET_VARIABLE/home/ann"},
      {"d\xc3\xa9j\xc3\xa0/$HOME", kPosixRules, "d\xc3\xa9j\xc3\xa0//home/ann"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expand_env_vars(c.text, kEnv, c.rules), c.expected) << c.text;
  }
  // With an empty environment nothing is replaced, even under the case-insensitive Windows rules.
  EXPECT_EQ(expand_env_vars("C:\\$Recycle.Bin", {}, kWindowsRules), "C:\\$Recycle.Bin");
}

TEST(ValidateWildcards, RefusalsInOrder) {
  using K = ExpandError::Kind;
  const std::pair<std::string_view, std::optional<K>> cases[] = {
      {"C:\\Users\\*\\Documents", std::nullopt},
      {"/plain/{braces}]", std::nullopt},
      {"/a/**", K::UnsupportedWildcard},
      {"/a/*/b/**", K::UnsupportedWildcard},
      {"/a/fil?", K::UnsupportedWildcard},
      {"/a/[ab]", K::UnsupportedWildcard},
      {"/a/*/b/*", K::TooManyWildcards},
      {"/a/*x*", K::TooManyWildcards},
  };
  for (const auto& [text, refusal] : cases) {
    auto valid = validate_wildcards(text);
    if (!refusal) {
      EXPECT_TRUE(valid) << text;
    } else {
      ASSERT_FALSE(valid) << text;
      EXPECT_EQ(valid.error().kind, *refusal) << text;
    }
  }
  EXPECT_EQ(validate_wildcards("?").error().message(), "path uses unsupported wildcard");
  EXPECT_EQ(validate_wildcards("*/*").error().message(), "path contains more than one `*`");
}

// Directory listing order is not fixed, so results are compared as sorted strings.
std::vector<std::string> sorted_texts(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.string());
  std::sort(out.begin(), out.end());
  return out;
}

class ExpandWildcardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Names that differ only in case, plus prefixes of one another (Pro, PROJ, project1), probe
    // how component patterns match.
    for (const char* name : {"alice", "Bob", "project1", "PROJ", "Pro", "x"}) {
      fs::create_directories(dir_ / "Users" / name);
    }
    std::ofstream(dir_ / "Users" / "notes.txt") << "file";
    // On Linux the backslash is an ordinary character, so this is one file name.
    std::ofstream(dir_ / "Users" / "x\\Documents") << "one name on Linux";
  }
  // Ends with '/' so patterns can be appended directly.
  std::string users() const { return (dir_ / "Users").string() + "/"; }
  TestDir dir_;
};

TEST_F(ExpandWildcardTest, MatchesEveryEntryKindAndJoinsTheTail) {
  // The '*' matches files as well as folders, and the tail is appended whether or not it exists.
  // The doubled and trailing separators in the tail do not survive in the results.
  auto found = expand_wildcard_path(users() + "*/Documents//", kPosixRules);
  ASSERT_TRUE(found) << found.error().message();
  std::vector<std::string> expected;
  for (const char* name : {"Bob", "PROJ", "Pro", "alice", "notes.txt", "project1", "x", "x\\Documents"}) {
    expected.push_back(users() + name + "/Documents");
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted_texts(*found), expected);
}

// Matching ignores case even under the POSIX rules: "Proj*" takes PROJ and project1, and "*.TXT"
// takes notes.txt. "Pro" is too short for "Proj". "x*x" gets nothing because the lone "x" cannot
// supply both the prefix and the suffix.
TEST_F(ExpandWildcardTest, ComponentPatterns) {
  struct Case {
    std::string pattern;
    PathRules rules;
    std::vector<std::string> names;  // joined under users()
  };
  const Case cases[] = {
      {"Proj*", kPosixRules, {"PROJ", "project1"}},
      {"x*x", kPosixRules, {}},
      {"*.TXT", kPosixRules, {"notes.txt"}},
      {"nothing*", kPosixRules, {}},
      // "\" splits components only under the Windows rules.
      {"*\\Documents", kPosixRules, {"x\\Documents"}},
  };
  for (const auto& c : cases) {
    auto found = expand_wildcard_path(users() + c.pattern, c.rules);
    ASSERT_TRUE(found) << c.pattern;
    std::vector<std::string> expected;
    for (const auto& n : c.names) expected.push_back(users() + n);
    EXPECT_EQ(sorted_texts(*found), expected) << c.pattern;
  }
  // Under the Windows rules the backslash splits components, so "a*" matches alice and "Documents"
  // is joined after it with a backslash.
  auto windows = expand_wildcard_path(users() + "a*\\Documents", kWindowsRules);
  ASSERT_TRUE(windows);
  EXPECT_EQ(sorted_texts(*windows), std::vector<std::string>{users() + "alice\\Documents"});
}

TEST_F(ExpandWildcardTest, PlainMissingAndUnlistableBases) {
  // A path without a wildcard is returned as given, without checking that it exists.
  auto plain = expand_wildcard_path("/no/such/place", kPosixRules);
  ASSERT_TRUE(plain);
  EXPECT_EQ(sorted_texts(*plain), std::vector<std::string>{"/no/such/place"});

  // A missing base folder gives an empty list, not an error.
  auto missing = expand_wildcard_path((dir_ / "absent").string() + "/*/x", kPosixRules);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  // A file where the folder should be cannot be listed.
  const std::string base = users() + "notes.txt/";
  auto unlistable = expand_wildcard_path(base + "*", kPosixRules);
  ASSERT_FALSE(unlistable);
  EXPECT_EQ(unlistable.error().kind, ExpandError::Kind::CannotList);
  EXPECT_EQ(unlistable.error().message(), "cannot list " + base + ": Not a directory (os error 20)");

  // Two wildcards are refused before any listing is attempted.
  auto refused = expand_wildcard_path(users() + "*/*", kPosixRules);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ExpandError::Kind::TooManyWildcards);
}

TEST_F(ExpandWildcardTest, LeadingWildcardListsTheCurrentFolder) {
  const fs::path before = fs::current_path();
  // The previous current folder is restored before any assertion, so a failing check cannot leave
  // the process inside the temporary tree.
  fs::current_path(dir_ / "Users");
  auto found = expand_wildcard_path("*.txt", kPosixRules);
  fs::current_path(before);
  ASSERT_TRUE(found);
  // A pattern with no folder part lists the current folder, and its matches are prefixed with
  // "./".
  EXPECT_EQ(sorted_texts(*found), std::vector<std::string>{"./notes.txt"});
}

TEST_F(ExpandWildcardTest, StarFromAVariableIsAWildcard) {
  const Environment env = {{"BASE", users()}, {"STAR", "a*"}};
  // Variables expand before wildcards, so "$BASE$STAR" becomes users() + "a*", which matches only
  // alice.
  auto found = expand_policy_path("$BASE$STAR", env, kPosixRules);
  ASSERT_TRUE(found);
  EXPECT_EQ(sorted_texts(*found), std::vector<std::string>{users() + "alice"});
}

}  // namespace
}  // namespace ormavel::core::policy
