/*
 * Checks the POSIX behaviour of the private-file, durable-rename and whole-file-read helpers. It
 * covers owner-only modes, refusal of anything already at a path (dangling symlinks included),
 * ENOTDIR under a file, target replacement, and the errno codes for missing sources and
 * directories.
 */
#include "ormavel/platform/files.h"

#include <cerrno>
#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_dir.h"

namespace ormavel::platform {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  // Masking with 07777 drops the file-type bits, so a folder compares as 0700 instead of 040700.
  return st.st_mode & 07777;
}

TEST(PrivateFiles, FoldersAndFilesAreOwnerOnlyWhateverTheUmask) {
  TestDir dir;
  // With a zero umask nothing narrows the requested bits, so any 0700 or 0600 seen comes from the
  // helpers. The old mask is restored before the assertions, because a failing ASSERT returns
  // early.
  mode_t old = ::umask(0);
  auto created = create_private_dirs(dir.path() / "a" / "b");
  auto file = create_private_file(dir.path() / "a" / "b" / "secret");
  ::umask(old);
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(mode_of(dir.path() / "a"), 0700);
  EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0700);
  EXPECT_EQ(mode_of(dir.path() / "a" / "b" / "secret"), 0600);
}

TEST(PrivateFiles, CreationRefusesAnythingAlreadyThere) {
  TestDir dir;
  // The link dangles, so following it would create the target; the last check shows creation did
  // not.
  fs::create_symlink(dir.path() / "target", dir.path() / "link");
  std::ofstream(dir.path() / "existing") << "x";
  for (const char* name : {"link", "existing"}) {
    auto file = create_private_file(dir.path() / name);
    ASSERT_FALSE(file) << name;
    EXPECT_EQ(file.error().os_error, EEXIST) << name;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "target"));
}

TEST(PrivateFiles, DirsFailWhenAParentIsAFile) {
  TestDir dir;
  std::ofstream(dir.path() / "file") << "x";
  auto created = create_private_dirs(dir.path() / "file" / "sub");
  ASSERT_FALSE(created);
  // A regular file in the middle of the path gives ENOTDIR.
  EXPECT_EQ(created.error().os_error, ENOTDIR);
}

TEST(DurableRename, ReplacesTheTarget) {
  TestDir dir;
  std::ofstream(dir.path() / "new") << "new";
  std::ofstream(dir.path() / "old") << "old";
  ASSERT_TRUE(rename_durably(dir.path() / "new", dir.path() / "old"));
  std::ifstream in(dir.path() / "old");
  std::string content;
  in >> content;
  EXPECT_EQ(content, "new");
  EXPECT_FALSE(fs::exists(dir.path() / "new"));
  // A missing source reports ENOENT and leaves the target alone.
  auto missing = rename_durably(dir.path() / "none", dir.path() / "old");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_error, ENOENT);
}

TEST(DurableRename, NoReplaceLeavesAnExistingTargetAlone) {
  TestDir dir;
  std::ofstream(dir.path() / "new") << "new";
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "link");
  // A dangling link at the target still counts as existing, so the rename fails with EEXIST and
  // the link is kept.
  auto refused = rename_durably_no_replace(dir.path() / "new", dir.path() / "link");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_error, EEXIST);
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link"));
  ASSERT_TRUE(rename_durably_no_replace(dir.path() / "new", dir.path() / "fresh"));
  EXPECT_TRUE(fs::exists(dir.path() / "fresh"));
  EXPECT_FALSE(fs::exists(dir.path() / "new"));
}

TEST(ReadFile, ReadsWholeContentAndReportsTheOsError) {
  TestDir dir;
  // The 100,000 bytes plus a short tail check the content up to its end. The folder read below
  // reports EISDIR.
  std::string big(100'000, 'x');
  big += "end";
  std::ofstream(dir.path() / "big", std::ios::binary) << big;
  auto content = read_file(dir.path() / "big");
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, big);
  EXPECT_EQ(read_file(dir.path() / "missing").error().os_error, ENOENT);
  EXPECT_EQ(read_file(dir.path()).error().os_error, EISDIR);
}

}  // namespace
}  // namespace ormavel::platform
