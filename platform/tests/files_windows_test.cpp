/*
 * Checks the Windows behaviour of the file helpers. Each way a file or folder is created, made
 * private, locked or opened for appending must grant access only to the current user. Creation and
 * folder making must fail with specific Windows codes, renames must replace or refuse, and atomic
 * writes must leave no temporary file. Names outside the ANSI code page must round-trip. The paths
 * are all created first and then checked against one table by expect_owner_only.
 */
#include "ormavel/platform/files.h"

#include "ormavel/platform/append_file.h"
#include "ormavel/platform/file_lock.h"

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "test_dir.h"
#include "windows_testing.h"

namespace ormavel::platform {
namespace {

namespace fs = std::filesystem;

TEST(PrivateFiles, FoldersAndFilesGrantOnlyTheCurrentUser) {
  TestDir dir;
  ASSERT_TRUE(create_private_dirs(dir / "a" / "b"));
  auto file = create_private_file(dir / "a" / "b" / "secret");
  ASSERT_TRUE(file) << file.error().message();
  // The secret is written and closed so that read_file can read it back later, which also shows
  // that its owner can still open it.
  ASSERT_TRUE(file->write_all("token"));
  ASSERT_TRUE(file->close());
  ASSERT_TRUE(write_file_atomically(dir / "a" / "config.toml", "x"));
  std::ofstream(dir / "plain") << "x";
  fs::create_directory(dir / "plain-folder");
  ASSERT_TRUE(make_private(dir / "plain"));
  ASSERT_TRUE(make_private(dir / "plain-folder"));
  // The lock and the append handle are temporaries that close at the end of their statements. The
  // files they created remain for the access checks.
  ASSERT_TRUE(FileLock::try_lock_exclusive(dir / "run.lock"));
  ASSERT_TRUE(AppendFile::open(dir / "daemon.log"));

  struct Case {
    fs::path path;
    bool folder;
  } cases[] = {
      {dir / "a", true},           {dir / "a" / "b", true},  {dir / "a" / "b" / "secret", false},
      {dir / "a" / "config.toml", false}, {dir / "plain", false}, {dir / "plain-folder", true},
      {dir / "run.lock", false}, {dir / "daemon.log", false},
  };
  EXPECT_EQ(read_file(dir / "a" / "b" / "secret").value_or(""), "token");
  // When running_under_wine reports true, the access-list checks are skipped, but the readback
  // above has already run.
  if (running_under_wine()) GTEST_SKIP() << kWineKeepsNoAccessLists;
  for (const Case& c : cases) expect_owner_only(c.path, c.folder);
}

TEST(PrivateFiles, CreationAndFoldersFailOnWhatStandsInTheWay) {
  TestDir dir;
  std::ofstream(dir / "existing") << "x";
  auto file = create_private_file(dir / "existing");
  ASSERT_FALSE(file);
  // The existing content is untouched, as the readback shows.
  EXPECT_EQ(file.error().os_error, ERROR_FILE_EXISTS);
  EXPECT_EQ(read_file(dir / "existing").value_or(""), "x");

  auto below_file = create_private_dirs(dir / "existing" / "sub");
  ASSERT_FALSE(below_file);
  // A file where a folder is needed gives ERROR_DIRECTORY.
  EXPECT_EQ(below_file.error().os_error, ERROR_DIRECTORY);
  // make_private on a missing path reports ERROR_FILE_NOT_FOUND, not a path-not-found code.
  EXPECT_EQ(make_private(dir / "missing").error().os_error, ERROR_FILE_NOT_FOUND);
}

TEST(DurableRename, ReplacesOrRefusesAndReportsWindowsCodes) {
  TestDir dir;
  std::ofstream(dir / "new") << "new";
  std::ofstream(dir / "old") << "old";
  std::ofstream(dir / "other") << "other";
  auto refused = rename_durably_no_replace(dir / "other", dir / "old");
  ASSERT_FALSE(refused);
  // The no-replace rename reports ERROR_ALREADY_EXISTS, a different code from the
  // ERROR_FILE_EXISTS that create_private_file returns.
  EXPECT_EQ(refused.error().os_error, ERROR_ALREADY_EXISTS);
  EXPECT_EQ(read_file(dir / "old").value_or(""), "old");
  ASSERT_TRUE(rename_durably(dir / "new", dir / "old"));
  EXPECT_EQ(read_file(dir / "old").value_or(""), "new");
  EXPECT_FALSE(path_exists(dir / "new"));
  ASSERT_TRUE(rename_durably_no_replace(dir / "other", dir / "fresh"));
  EXPECT_EQ(read_file(dir / "fresh").value_or(""), "other");

  auto missing = rename_durably(dir / "none", dir / "old");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_error, ERROR_FILE_NOT_FOUND);
  const std::string text = missing.error().message();
  EXPECT_TRUE(text.ends_with(". (os error 2)")) << text;  // the system's text, then the code
  EXPECT_TRUE(remove_file(dir / "fresh"));
  // A second removal of the same file reports ERROR_FILE_NOT_FOUND rather than succeeding
  // silently.
  EXPECT_EQ(remove_file(dir / "fresh").error().os_error, ERROR_FILE_NOT_FOUND);
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

TEST(AtomicWrite, ReplacesOrKeepsWhatStandsAtThePathAndLeavesNoTemporaryFile) {
  struct Case {
    const char* name;
    ExistingFile existing;
    bool file_there;
    // error holds the expected Windows code. Keep fails with ERROR_ALREADY_EXISTS only when a file
    // is already there.
    int error;  // 0: written
  } cases[] = {
      {"replace a file", ExistingFile::Replace, true, 0},
      {"replace nothing", ExistingFile::Replace, false, 0},
      {"keep a file", ExistingFile::Keep, true, ERROR_ALREADY_EXISTS},
      {"keep nothing", ExistingFile::Keep, false, 0},
  };
  for (const Case& c : cases) {
    TestDir dir;
    const fs::path target = dir / "config.toml";
    if (c.file_there) std::ofstream(target) << "old";
    auto written = write_file_atomically(target, "new", {.existing = c.existing});
    ASSERT_EQ(written ? 0 : written.error().os_error, c.error) << c.name;
    EXPECT_EQ(read_file(target).value_or(""), c.error == 0 ? "new" : "old") << c.name;
    // A single name left in the folder shows that no temporary file remains, whether the write
    // succeeded or was refused.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"config.toml"}) << c.name;
  }
  TestDir dir;
  auto no_folder = write_file_atomically(dir / "absent" / "store.json", "x");
  ASSERT_FALSE(no_folder);
  // A missing folder surfaces as ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(no_folder.error().os_error, ERROR_PATH_NOT_FOUND);
}

TEST(ReadFile, ReadsWholeContentAndReportsTheOsError) {
  TestDir dir;
  std::string big(100'000, 'x');
  big += "end";
  std::ofstream(dir / "big", std::ios::binary) << big;
  EXPECT_EQ(read_file(dir / "big").value_or(""), big);
  EXPECT_EQ(read_file(dir / "missing").error().os_error, ERROR_FILE_NOT_FOUND);
  // Reading a folder gives ERROR_ACCESS_DENIED, not a folder-specific code.
  EXPECT_EQ(read_file(dir.path()).error().os_error, ERROR_ACCESS_DENIED);
  // Paths are UTF-16 at the call: a name outside the ANSI code page round-trips.
  const fs::path named = dir / fs::path(u8"r\u00e9sum\u00e9-\u65e5\u672c");
  ASSERT_TRUE(write_file_atomically(named, "accents"));
  EXPECT_EQ(read_file(named).value_or(""), "accents");
  const std::string error_text = core::path_error_text(named, "x");
  // path_error_text must end with the last path component in UTF-8 after a backslash, followed by
  // a colon, a space and the given detail.
  EXPECT_TRUE(error_text.ends_with("\\r\xc3\xa9sum\xc3\xa9-\xe6\x97\xa5\xe6\x9c\xac: x")) << "UTF-8 in error texts";
}

}  // namespace
}  // namespace ormavel::platform
