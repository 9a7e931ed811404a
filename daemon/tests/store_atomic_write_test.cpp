/*
 * Checks write_atomically, which replaces a file through a temporary file in the same folder and
 * then a rename. It also checks quoted_path, the path formatting used in error texts. Each test
 * inspects what remains in the folder after success or failure, the file mode, and the exact error
 * wording.
 */
#include "store/atomic_write.h"

#include <regex>

#include <gtest/gtest.h>

#include "store_test_support.h"

namespace ormavel::daemon::store {
namespace {

using namespace testing;

TEST(WriteAtomically, ReplacesTheTargetAndLeavesNothingElse) {
  TestDir dir;
  const auto target = dir / "store.json";
  write_file(target, "old content that is longer");
  ::chmod(target.c_str(), 0644);
  // The second pass writes empty content, showing that shorter content fully replaces the longer
  // old file. The mode ends at 0600 even though the old file was 0644.
  for (std::string content : {std::string("{\n  \"a\": 1\n}"), std::string()}) {
    auto written = write_atomically(target, content);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(read_file(target), content);
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"store.json"});
    EXPECT_EQ(mode_of(target), 0600u);
  }
}

TEST(WriteAtomically, MissingFolderFailsNamingTheTemporaryFile) {
  TestDir dir;
  auto written = write_atomically(dir / "absent" / "store.json", "x");
  ASSERT_FALSE(written);
  const std::string text = written.error().message();
  // The error names the temporary file (a .tmp name with six letters or digits), not the target,
  // because opening the temporary file is the step that fails.
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(^No such file or directory \(os error 2\) at path ".*/absent/\.tmp[A-Za-z0-9]{6}"$)")))
      << text;
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(WriteAtomically, FailedRenameKeepsTheTargetAndRemovesTheTemporaryFile) {
  TestDir dir;
  // A non-empty folder where the file must go makes the rename fail.
  write_file(dir / "store.json" / "inner", "keep");
  auto written = write_atomically(dir / "store.json", "new");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().os_error, 0);
  // Only the blocking folder remains, so the temporary file was removed after the rename failed.
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"store.json"});
  EXPECT_EQ(read_file(dir / "store.json" / "inner"), "keep");
}

TEST(WriteAtomically, ParentThatIsAFileFails) {
  TestDir dir;
  write_file(dir / "plain", "x");
  auto written = write_atomically(dir / "plain" / "store.json", "new");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message().find("Not a directory (os error 20) at path"), std::string::npos)
      << written.error().message();
  EXPECT_EQ(read_file(dir / "plain"), "x");
}

TEST(WriteAtomically, PathWithoutParentIsRefused) {
  // Neither path has a parent folder to hold a temporary file, so both are refused with the same
  // message.
  for (const char* path : {"", "/"}) {
    auto written = write_atomically(path, "x");
    ASSERT_FALSE(written) << path;
    EXPECT_EQ(written.error().message(), "Missing metadata directory");
  }
}

TEST(QuotedPath, EscapesLikeTheErrorTexts) {
  // Quote, backslash and newline get a backslash escape, and the whole path is wrapped in double
  // quotes.
  EXPECT_EQ(quoted_path("/a b/c\"d\\e\nf"), R"("/a b/c\"d\\e\nf")");
}

}  // namespace
}  // namespace ormavel::daemon::store
