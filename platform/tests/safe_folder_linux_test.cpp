/*
 * Checks on Linux that SafeFolder reaches folders and files only through real directories and
 * never through a symbolic link. It also checks that a folder it has already opened still receives
 * writes after that folder is moved and replaced by a link. Each test gets a fresh TestDir holding
 * a "target" folder, opened as a SafeFolder, and a sibling "outside" folder that nothing done
 * through the target may change. Temporary files are created in an opened folder, written, and
 * then either published under a final name or removed. The tests read every result back straight
 * from disk by path.
 */
#include "ormavel/platform/safe_folder.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "file_probe.h"
#include "test_dir.h"

namespace ormavel::platform {
namespace {

namespace fs = std::filesystem;

// Views the characters of `text` as bytes without copying, so the view is only good while `text`
// lives; every caller here passes a string literal.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Lists only the direct entries of `dir`, sorted so that comparisons do not depend on the order
// the directory yields them.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// `outside` stands for everything beyond the target; tests check afterwards that it gained
// nothing.
struct SafeFolderTest : testing::Test {
  TestDir dir;
  fs::path target() const { return dir.path() / "target"; }
  fs::path outside() const { return dir.path() / "outside"; }
  void SetUp() override {
    fs::create_directories(target());
    fs::create_directories(outside());
  }
  // A failure to open is recorded together with the error's message.
  SafeFolder open_target() {
    auto folder = SafeFolder::open(target());
    EXPECT_TRUE(folder) << folder.error().message();
    return std::move(*folder);
  }
};

TEST_F(SafeFolderTest, LinksInTheWayAreNeverFollowed) {
  fs::create_symlink(outside(), target() / "planted");
  fs::create_symlink(outside(), dir.path() / "target-link");
  write_text(outside() / "file", "x");
  fs::create_symlink(outside() / "file", target() / "file-link");
  const SafeFolder folder = open_target();

  // The target reached through a link, and links below it, for folders and files.
  EXPECT_EQ(SafeFolder::open(dir.path() / "target-link").error().os_error, ELOOP);
  // A link as a middle component is refused just as one at the end is.
  EXPECT_EQ(SafeFolder::open(dir.path() / "target-link" / "x").error().os_error, ELOOP);
  const std::vector<std::string> through_link{"planted", "new"};
  // Even when asked to create folders, the walk stops at the link instead of creating "new" inside
  // the outside folder.
  EXPECT_EQ(folder.open_folder(through_link, true).error().os_error, ELOOP);
  EXPECT_EQ(folder.open_folder(std::vector<std::string>{"planted"}, false).error().os_error, ELOOP);
  EXPECT_EQ(folder.open_file("file-link").error().os_error, ELOOP);
  // entry describes the link itself rather than what it points to.
  EXPECT_EQ(folder.entry("planted")->kind, SafeFolder::EntryKind::Link);
  // None of the calls above created or removed anything outside.
  EXPECT_EQ(names_in(outside()), std::vector<std::string>{"file"});

  // Names that are not one component are refused outright.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", std::string("a\0b", 3)}) {
    // The name with an embedded NUL is built with an explicit length of 3 so the NUL survives;
    // otherwise it would shrink to "a".
    EXPECT_EQ(folder.open_folder(std::vector<std::string>{bad}, true).error().os_error, EINVAL) << bad;
  }
}

TEST_F(SafeFolderTest, FolderSwappedForALinkAfterOpeningIsNotFollowed) {
  const SafeFolder folder = open_target();
  // Creates both levels, so `sub` is a handle on target/a/b.
  auto sub = folder.open_folder(std::vector<std::string>{"a", "b"}, true);
  ASSERT_TRUE(sub);
  // Between two files the folder is replaced by a link to the outside.
  fs::rename(target() / "a", dir.path() / "moved");
  fs::create_symlink(outside(), target() / "a");
  // A fresh walk by name now meets the link at "a" and stops there.
  EXPECT_EQ(folder.open_folder(std::vector<std::string>{"a", "b"}, true).error().os_error, ELOOP);
  // The folder opened before the swap still writes where it was, never outside.
  auto temporary = sub->create_temporary();
  ASSERT_TRUE(temporary);
  ASSERT_TRUE(temporary->write_at(0, bytes("kept")));
  ASSERT_TRUE(temporary->publish_as("f"));
  // The handle follows the folder itself, so the published file shows up at the folder's new place
  // under "moved/b".
  EXPECT_EQ(read_text(dir.path() / "moved" / "b" / "f"), "kept");
  EXPECT_TRUE(names_in(outside()).empty());
}

TEST_F(SafeFolderTest, TemporaryFileIsRemovedUnlessPublished) {
  const SafeFolder folder = open_target();
  {
    auto dropped = folder.create_temporary();
    ASSERT_TRUE(dropped);
    // The name is ".tmp" followed by six more characters.
    EXPECT_EQ(dropped->name().size(), 10u);
    EXPECT_EQ(dropped->name().substr(0, 4), ".tmp");
    ASSERT_TRUE(dropped->write_at(0, bytes("partial")));
    // The temporary file is a visible entry while its object lives; leaving this scope removes it.
    EXPECT_EQ(names_in(target()).size(), 1u);
  }
  auto discarded = folder.create_temporary();
  ASSERT_TRUE(discarded);
  discarded->discard();
  // Empty here also proves that the dropped file was removed when its scope ended.
  EXPECT_TRUE(names_in(target()).empty());

  // With 0 as its argument the call finds no free name and reports that, naming the folder in the
  // error.
  auto exhausted = folder.create_temporary(0);
  ASSERT_FALSE(exhausted);
  EXPECT_TRUE(exhausted.error().names_exhausted);
  EXPECT_EQ(exhausted.error().path, target());
}

TEST_F(SafeFolderTest, PublishReplacesFilesAndLinksButNotReadOnlyFiles) {
  const SafeFolder folder = open_target();
  write_text(target() / "old", "old");
  write_text(outside() / "victim", "victim");
  fs::create_symlink(outside() / "victim", target() / "link");
  write_text(target() / "locked", "locked");
  ::chmod((target() / "locked").c_str(), 0444);

  // `left` is the content expected under `name` after the attempt, whether or not the publish
  // succeeded.
  struct Case {
    std::string name;
    int error;  // 0: published
    std::string left;
  };
  for (const Case& c : {Case{"old", 0, "new"}, Case{"link", 0, "new"}, Case{"locked", EACCES, "locked"},
                        Case{"fresh", 0, "new"}}) {
    auto temporary = folder.create_temporary();
    ASSERT_TRUE(temporary);
    ASSERT_TRUE(temporary->write_at(0, bytes("new")));
    const auto published = temporary->publish_as(c.name);
    if (c.error == 0) {
      EXPECT_TRUE(published) << c.name << ": " << published.error().message();
    } else {
      ASSERT_FALSE(published) << c.name;
      EXPECT_EQ(published.error().os_error, c.error) << c.name;
    }
    // For "locked" the old content must survive the refused publish.
    EXPECT_EQ(read_text(target() / c.name), c.left) << c.name;
  }
  // Publishing over "link" replaced the link, not the file it pointed to.
  EXPECT_EQ(read_text(outside() / "victim"), "victim");
  EXPECT_FALSE(fs::is_symlink(target() / "link"));
  // Exactly four names remain: the temporary file of the refused publish did not stay behind.
  EXPECT_EQ(names_in(target()), (std::vector<std::string>{"fresh", "link", "locked", "old"}));
}

// A restore brings back the backed-up version, also over a read-only file.
TEST_F(SafeFolderTest, PublishReplacesAReadOnlyFileWhenAskedTo) {
  const SafeFolder folder = open_target();
  write_text(target() / "locked", "locked");
  ::chmod((target() / "locked").c_str(), 0444);
  auto temporary = folder.create_temporary();
  ASSERT_TRUE(temporary);
  ASSERT_TRUE(temporary->write_at(0, bytes("new")));
  ASSERT_TRUE(temporary->set_read_only(true));
  // ReadOnlyTarget::Replace lets the publish go over the read-only "locked", which the previous
  // test saw refused with EACCES.
  const auto published = temporary->publish_as("locked", true, TemporaryFile::ReadOnlyTarget::Replace);
  ASSERT_TRUE(published) << published.error().message();
  EXPECT_EQ(read_text(target() / "locked"), "new");
  // The published file keeps the read-only state set on the temporary: no write bit for anyone.
  EXPECT_EQ(file_mode(target() / "locked") & 0222, 0u);
  EXPECT_EQ(names_in(target()), std::vector<std::string>{"locked"});
}

TEST_F(SafeFolderTest, ReadOnlyStateAndTimeNeverAddPermissionBits) {
  const SafeFolder folder = open_target();
  // A fixed umask makes the creation mode the same on every machine; the old mask is restored
  // right after.
  const mode_t old_mask = ::umask(022);
  auto temporary = folder.create_temporary();
  ::umask(old_mask);
  ASSERT_TRUE(temporary);
  ASSERT_TRUE(temporary->set_read_only(true));
  ASSERT_TRUE(temporary->set_modified({1'000'000'000, 0}));
  ASSERT_TRUE(temporary->publish_as("ro"));
  // Read-only only clears write bits; it adds no read or execute bits beyond those the file was
  // created with.
  EXPECT_EQ(file_mode(target() / "ro"), 0444);
  auto info = folder.entry("ro");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->read_only);
  EXPECT_EQ(info->modified.seconds, 1'000'000'000);

  auto sub = folder.open_folder(std::vector<std::string>{"d"}, true);
  ASSERT_TRUE(sub);
  ::chmod((target() / "d").c_str(), 06777);
  ASSERT_TRUE(sub->set_read_only(true));
  // From 06777, setting read-only gives 0555: the write bits and the set-user-ID and set-group-ID
  // bits are all gone.
  EXPECT_EQ(file_mode(target() / "d"), 0555);
  ASSERT_TRUE(sub->set_read_only(false));
  // Clearing read-only gives 0755: only the owner's write bit comes back, not the group and other
  // write bits the folder had before.
  EXPECT_EQ(file_mode(target() / "d"), 0755);
  ASSERT_TRUE(sub->set_modified({1'700'000'000, 500}));
  // The nanoseconds passed to set_modified come back unchanged.
  EXPECT_EQ(folder.entry("d")->modified.nanoseconds, 500u);
}

}  // namespace
}  // namespace ormavel::platform
