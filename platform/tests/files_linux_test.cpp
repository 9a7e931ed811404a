/*
 * Checks the Linux behaviour of the private-file, durable-rename, atomic-write and whole-file-read
 * helpers against exact permission bits and errno values. Permission bits are read through
 * mode_of, which uses lstat, so a symlink reports its own mode instead of its target's. Every loop
 * case builds a fresh TestDir, so no case sees another's files.
 */
#include "ormavel/platform/files.h"

#include <cerrno>
#include <fstream>
#include <set>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_dir.h"

namespace ormavel::platform {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits, so a folder compares as 0700 instead of 040700.
  return st.st_mode & 07777;
}

TEST(PrivateFiles, FoldersAndFilesAreOwnerOnlyWhateverTheUmask) {
  // 0277 takes the owner's write and search bits away from what mkdir and open ask for.
  for (mode_t mask : {mode_t{0}, mode_t{0277}, mode_t{0077}}) {
    TestDir dir;
    // The umask is changed only around the two calls and is restored before any assertion. A
    // failing ASSERT returns from the test and would otherwise leave the process umask changed for
    // later tests.
    mode_t old = ::umask(mask);
    auto created = create_private_dirs(dir.path() / "a" / "b");
    auto file = create_private_file(dir.path() / "a" / "b" / "secret");
    ::umask(old);
    ASSERT_TRUE(created) << created.error().message() << " umask " << mask;
    ASSERT_TRUE(file) << file.error().message() << " umask " << mask;
    EXPECT_EQ(mode_of(dir.path() / "a"), 0700) << "umask " << mask;
    EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0700) << "umask " << mask;
    EXPECT_EQ(mode_of(dir.path() / "a" / "b" / "secret"), 0600) << "umask " << mask;
  }
}

TEST(PrivateFiles, CreationRefusesAnythingAlreadyThere) {
  TestDir dir;
  // The link dangles. Creation must fail with EEXIST rather than follow it, and the last check
  // confirms nothing was made at the target.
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
  // A regular file in the middle of the path yields ENOTDIR, not an attempt to replace it.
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
  // A missing source is reported with ENOENT, and the existing target is left as it was.
  auto missing = rename_durably(dir.path() / "none", dir.path() / "old");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_error, ENOENT);
}

TEST(DurableRename, NoReplaceLeavesAnExistingTargetAlone) {
  TestDir dir;
  std::ofstream(dir.path() / "new") << "new";
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "link");
  // A dangling link at the target still counts as taken, so the no-replace rename fails with
  // EEXIST and the link stays a link.
  auto refused = rename_durably_no_replace(dir.path() / "new", dir.path() / "link");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_error, EEXIST);
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link"));
  ASSERT_TRUE(rename_durably_no_replace(dir.path() / "new", dir.path() / "fresh"));
  EXPECT_TRUE(fs::exists(dir.path() / "fresh"));
  EXPECT_FALSE(fs::exists(dir.path() / "new"));
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

TEST(AtomicWrite, ReplacesOrKeepsWhatStandsAtThePathAndLeavesNoTemporaryFile) {
  // error holds the expected errno. Keep fails with EEXIST only when a file is already there;
  // Replace succeeds in both of its cases.
  struct Case {
    const char* name;
    ExistingFile existing;
    bool file_there;
    int error;  // 0: written
  } cases[] = {
      {"replace a file", ExistingFile::Replace, true, 0},
      {"replace nothing", ExistingFile::Replace, false, 0},
      {"keep a file", ExistingFile::Keep, true, EEXIST},
      {"keep nothing", ExistingFile::Keep, false, 0},
  };
  for (const Case& c : cases) {
    TestDir dir;
    const fs::path target = dir.path() / "config.toml";
    if (c.file_there) std::ofstream(target) << "old";
    auto written = write_file_atomically(target, "new", {.existing = c.existing});
    ASSERT_EQ(written ? 0 : written.error().os_error, c.error) << c.name;
    EXPECT_EQ(read_file(target).value_or(""), c.error == 0 ? "new" : "old") << c.name;
    if (c.error == 0) {
      // A written file ends up 0600 whether or not it replaced one.
      EXPECT_EQ(mode_of(target), 0600) << c.name;
    }
    // A folder holding exactly one name shows that no temporary file survives, on success or on
    // refusal.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"config.toml"}) << c.name;
  }
  TestDir dir;
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "link");
  auto refused = write_file_atomically(dir.path() / "link", "new", {.existing = ExistingFile::Keep});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_error, EEXIST) << "a dangling link counts as something there";
  // Nothing exists at the link's target afterwards, so Keep did not write through the link.
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

TEST(AtomicWrite, NamesTheTemporaryFileAsAskedAndLetsTheCallerWordItsErrors) {
  for (bool hidden : {false, true}) {
    TestDir dir;
    fs::path seen;
    // The hook receives the failing cause and the temporary path. Whatever it returns becomes the
    // error that write_file_atomically reports.
    AtomicWriteOptions options{.hidden_temporary_name = hidden,
                               .temporary_file_error = [&](const IoError& cause, const fs::path& temporary) {
                                 seen = temporary;
                                 return IoError::other("worded: " + cause.message());
                               }};
    auto written = write_file_atomically(dir.path() / "absent" / "store.json", "x", options);
    ASSERT_FALSE(written);
    // The message is the system's text for errno 2 followed by "(os error 2)", wrapped by the
    // hook's wording.
    EXPECT_EQ(written.error().message(), "worded: No such file or directory (os error 2)");
    EXPECT_EQ(seen.parent_path(), dir.path() / "absent");
    const std::string name = seen.filename().string();
    const std::string prefix = hidden ? ".tmp" : "store.json.tmp";
    EXPECT_EQ(name.substr(0, prefix.size()), prefix);
    // The temporary name is the prefix plus six characters. With the visible prefix
    // "store.json.tmp" (14 characters) that makes 20 in all; with hidden_temporary_name the prefix
    // is only ".tmp".
    EXPECT_EQ(name.size(), prefix.size() + 6) << name;
  }
}

TEST(ReadFile, ReadsWholeContentAndReportsTheOsError) {
  TestDir dir;
  // 100,000 bytes plus a three-byte tail make a file whose last bytes are checked too. Reading a
  // folder below reports EISDIR.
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
