/*
 * Runs the SafeFolder checks on both Windows and POSIX systems, with small helpers hiding how each
 * system marks a file read-only, makes a link and names its errors. kInvalidName and kAccessDenied
 * hold each system's error codes so that one expectation serves both, and bad_names adds the names
 * that only Windows refuses. Every test works in a fresh TestDir with a "target" folder opened as
 * a SafeFolder and an "outside" folder that must stay untouched. Where a file system cannot make a
 * link or rename an open folder, or where the test runs under Wine with a known gap, the test
 * skips instead of failing.
 */
#include "ormavel/platform/safe_folder.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "test_dir.h"
#ifdef _WIN32
#include "windows_testing.h"
#else
#include <sys/stat.h>

#include "file_probe.h"
#endif

namespace ormavel::platform {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// Windows error codes in the place of the POSIX EINVAL and EACCES below.
constexpr int kInvalidName = ERROR_INVALID_NAME;
constexpr int kAccessDenied = ERROR_ACCESS_DENIED;

// Binary mode, so no newline translation changes the bytes that are compared later.
void write_text(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An ASSERT inside a helper returning void ends only the helper, so the calling test carries on
// after a failure.
void make_read_only(const fs::path& path) { ASSERT_TRUE(::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY)); }

// Only the read-only bit is tested; other attributes may be set as well.
bool is_read_only_on_disk(const fs::path& path) {
  return (::GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_READONLY) != 0;
}
#else
constexpr int kInvalidName = EINVAL;
constexpr int kAccessDenied = EACCES;

// 0444 takes away every write bit.
void make_read_only(const fs::path& path) { ASSERT_EQ(::chmod(path.c_str(), 0444), 0); }

// Read-only here means no write bit for the owner, the group or others.
bool is_read_only_on_disk(const fs::path& path) { return (file_mode(path) & 0222) == 0; }

// A symbolic link at `link` to `target`.
bool plant_link(const fs::path& link, const fs::path& target) {
  // create_symlink throws on failure, so this version only ever returns true.
  fs::create_symlink(target, link);
  return true;
}
#endif

// The names no walk takes: not one component.
std::vector<std::string> bad_names() {
  // The empty name, the two dot names, a separator and an embedded NUL; the NUL name is built with
  // an explicit length of 3 so it is not cut short at the NUL.
  std::vector<std::string> names{"", ".", "..", "a/b", std::string("a\0b", 3)};
#ifdef _WIN32
  // Windows also refuses its own separator, a drive-like name and characters it reserves.
  for (const char* name : {"a\\b", "c:", "x*", "x?", "a|b"}) names.emplace_back(name);
#endif
  return names;
}

// A borrowed view of `text` as bytes, valid only while `text` is.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Direct entries only, sorted so comparisons do not depend on the order the directory yields them.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each test starts from empty target and outside folders under its own TestDir.
struct SafeFolderTest : testing::Test {
  TestDir dir;
  fs::path target() const { return dir.path() / "target"; }
  fs::path outside() const { return dir.path() / "outside"; }
  void SetUp() override {
    fs::create_directories(target());
    fs::create_directories(outside());
  }
  // A failed open is recorded together with its message.
  SafeFolder open_target() {
    auto folder = SafeFolder::open(target());
    EXPECT_TRUE(folder) << folder.error().message();
    return std::move(*folder);
  }
};

TEST_F(SafeFolderTest, LinksInTheWayAreNeverFollowed) {
  write_text(outside() / "file", "x");
  // The || chain stops at the first link that cannot be made, and the test is then skipped.
  if (!plant_link(target() / "planted", outside()) || !plant_link(dir.path() / "target-link", outside()) ||
      !plant_link(target() / "file-link", outside() / "file")) {
    GTEST_SKIP() << "no symbolic link could be made here";
  }
  const SafeFolder folder = open_target();

  // The target reached through a link, and links below it, for folders and files.
  EXPECT_EQ(SafeFolder::open(dir.path() / "target-link").error().os_error, kLinkInTheWay);
  // A link in the middle of the path is refused just like one at the end.
  EXPECT_EQ(SafeFolder::open(dir.path() / "target-link" / "x").error().os_error, kLinkInTheWay);
  const std::vector<std::string> through_link{"planted", "new"};
  // Even when asked to create, the walk stops at the link, so nothing appears in the outside
  // folder.
  EXPECT_EQ(folder.open_folder(through_link, true).error().os_error, kLinkInTheWay);
  EXPECT_EQ(folder.open_folder(std::vector<std::string>{"planted"}, false).error().os_error, kLinkInTheWay);
  // The link itself is listed, not the folder it points to.
  EXPECT_EQ(folder.entry("planted")->kind, SafeFolder::EntryKind::Link);
  EXPECT_EQ(names_in(outside()), std::vector<std::string>{"file"});
  // A link on the path is found even though the final name does not exist.
  EXPECT_EQ(has_link_on_path(target() / "planted" / "missing"), true);
  // Missing components with no link among them report false.
  EXPECT_EQ(has_link_on_path(target() / "missing" / "deeper"), false);

  // Names that are not one component are refused outright.
  for (const std::string& bad : bad_names()) {
    // Each bad name fails the same way for folders and for files.
    EXPECT_EQ(folder.open_folder(std::vector<std::string>{bad}, true).error().os_error, kInvalidName) << bad;
    EXPECT_EQ(folder.open_file(bad).error().os_error, kInvalidName) << bad;
  }

#ifdef _WIN32
  // The checks above have already run; under Wine only the file-link checks below are skipped.
  if (running_under_wine()) {
    GTEST_SKIP() << "Wine gap: a symbolic link to a file looks like the file itself, in a listing and when opened";
  }
#endif
  EXPECT_EQ(folder.open_file("file-link").error().os_error, kLinkInTheWay);
  EXPECT_EQ(has_link_on_path(target() / "file-link"), true);
}

TEST_F(SafeFolderTest, FolderSwappedForALinkAfterOpeningIsNotFollowed) {
  const SafeFolder folder = open_target();
  auto sub = folder.open_folder(std::vector<std::string>{"a", "b"}, true);
  ASSERT_TRUE(sub);
  // Between two files the folder is replaced by a link to the outside.
  std::error_code moved;
  // The error_code overload keeps a refused rename from throwing, so it can turn into a skip.
  fs::rename(target() / "a", dir.path() / "moved", moved);
  if (moved) GTEST_SKIP() << "this file system keeps a folder from being renamed while a folder in it is open";
  if (!plant_link(target() / "a", outside())) GTEST_SKIP() << "no symbolic link could be made here";
  // A fresh walk by name now meets the link at "a".
  EXPECT_EQ(folder.open_folder(std::vector<std::string>{"a", "b"}, true).error().os_error, kLinkInTheWay);
  // The folder opened before the swap still writes where it was, never outside.
  auto temporary = sub->create_temporary();
  ASSERT_TRUE(temporary);
  ASSERT_TRUE(temporary->write_at(0, bytes("kept")));
  // The result is kept so that the outside folder can be checked before deciding whether the
  // publish had to succeed.
  const auto published = temporary->publish_as("f");
  // Whatever became of the publish, nothing may land in the outside folder.
  EXPECT_TRUE(names_in(outside()).empty());
#ifdef _WIN32
  if (!published && running_under_wine()) {
    GTEST_SKIP() << "Wine gap: Wine finds a folder handle's entries by the name the folder was opened by, so after "
                    "the swap the rename is refused (" << published.error().message() << "); nothing went outside";
  }
#endif
  ASSERT_TRUE(published) << published.error().message();
  // The handle opened before the swap follows the folder to its new place.
  EXPECT_EQ(read_text(dir.path() / "moved" / "b" / "f"), "kept");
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
    EXPECT_EQ(names_in(target()).size(), 1u);
  }
  auto discarded = folder.create_temporary();
  ASSERT_TRUE(discarded);
  discarded->discard();
  // Empty here also proves that the dropped temporary was removed when its scope ended.
  EXPECT_TRUE(names_in(target()).empty());

  // With 0 as its argument the call finds no name, and the error says the names ran out in this
  // folder.
  auto exhausted = folder.create_temporary(0);
  ASSERT_FALSE(exhausted);
  EXPECT_TRUE(exhausted.error().names_exhausted);
  EXPECT_EQ(exhausted.error().path, target());
}

TEST_F(SafeFolderTest, PublishReplacesFilesAndLinksButNotReadOnlyFiles) {
  const SafeFolder folder = open_target();
  write_text(target() / "old", "old");
  write_text(outside() / "victim", "victim");
  if (!plant_link(target() / "link", outside() / "victim")) GTEST_SKIP() << "no symbolic link could be made here";
  write_text(target() / "locked", "locked");
  make_read_only(target() / "locked");

  struct Case {
    std::string name;
    int error;  // 0: published
    std::string left;
  };
  // `left` is the content expected afterwards; for "locked" the refusal must leave the old text in
  // place.
  for (const Case& c : {Case{"old", 0, "new"}, Case{"link", 0, "new"}, Case{"locked", kAccessDenied, "locked"},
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
    EXPECT_EQ(read_text(target() / c.name), c.left) << c.name;
  }
  // Publishing over "link" replaced the link, not the file it pointed to.
  EXPECT_EQ(read_text(outside() / "victim"), "victim");
  EXPECT_FALSE(fs::is_symlink(target() / "link"));
  // Four names only: the refused publish left no temporary file behind.
  EXPECT_EQ(names_in(target()), (std::vector<std::string>{"fresh", "link", "locked", "old"}));
}

// A restore brings back the backed-up version, also over a read-only file.
TEST_F(SafeFolderTest, PublishReplacesAReadOnlyFileWhenAskedTo) {
  const SafeFolder folder = open_target();
  write_text(target() / "locked", "locked");
  make_read_only(target() / "locked");
  auto temporary = folder.create_temporary();
  ASSERT_TRUE(temporary);
  ASSERT_TRUE(temporary->write_at(0, bytes("new")));
  ASSERT_TRUE(temporary->set_read_only(true));
  // Replace allows the publish to go over the read-only target that the test above saw refused.
  const auto published = temporary->publish_as("locked", true, TemporaryFile::ReadOnlyTarget::Replace);
  ASSERT_TRUE(published) << published.error().message();
  EXPECT_EQ(read_text(target() / "locked"), "new");
  // The read-only state set on the temporary carries over to the published file.
  EXPECT_TRUE(is_read_only_on_disk(target() / "locked"));
  // The old file was replaced under its own name, and no temporary remains.
  EXPECT_EQ(names_in(target()), std::vector<std::string>{"locked"});
}

TEST_F(SafeFolderTest, ReadOnlyStateAndTimeNeverAddPermissionBits) {
  const SafeFolder folder = open_target();
#ifndef _WIN32
  // A fixed umask makes the creation mode the same everywhere; the old mask is restored right
  // away.
  const mode_t old_mask = ::umask(022);
#endif
  auto temporary = folder.create_temporary();
#ifndef _WIN32
  ::umask(old_mask);
#endif
  ASSERT_TRUE(temporary);
  ASSERT_TRUE(temporary->write_at(0, bytes("12345")));
  ASSERT_TRUE(temporary->set_read_only(true));
  ASSERT_TRUE(temporary->set_modified({1'000'000'000, 0}));
  // size reports the 5 bytes written, even after the file was marked read-only.
  EXPECT_EQ(temporary->size(), 5u);
  ASSERT_TRUE(temporary->publish_as("ro"));
#ifndef _WIN32
  // Exactly 0444: the write bits are cleared and nothing is added.
  EXPECT_EQ(file_mode(target() / "ro"), 0444);
#endif
  EXPECT_TRUE(is_read_only_on_disk(target() / "ro"));
  auto info = folder.entry("ro");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, SafeFolder::EntryKind::File);
  // entry reports the same 5 bytes for the published file.
  EXPECT_EQ(info->size, 5u);
  EXPECT_TRUE(info->read_only);
  EXPECT_EQ(info->modified.seconds, 1'000'000'000);

  auto sub = folder.open_folder(std::vector<std::string>{"d"}, true);
  ASSERT_TRUE(sub);
#ifndef _WIN32
  ::chmod((target() / "d").c_str(), 06777);
#endif
  // On POSIX the folder was first given every permission bit plus set-user-ID and set-group-ID, so
  // the modes below show which bits survive.
  ASSERT_TRUE(sub->set_read_only(true));
#ifdef _WIN32
  // Wine gap: Wine keeps no read-only attribute on a folder (setting one succeeds and reads back clear).
  if (!running_under_wine()) {
    EXPECT_TRUE(folder.entry("d")->read_only);
  }
#else
  // 06777 becomes 0555: the write, set-user-ID and set-group-ID bits are dropped.
  EXPECT_EQ(file_mode(target() / "d"), 0555);
  EXPECT_TRUE(folder.entry("d")->read_only);
#endif
  ASSERT_TRUE(sub->set_read_only(false));
#ifndef _WIN32
  // Clearing read-only gives 0755: only the owner's write bit returns.
  EXPECT_EQ(file_mode(target() / "d"), 0755);
#endif
  EXPECT_FALSE(folder.entry("d")->read_only);
  ASSERT_TRUE(sub->set_modified({1'700'000'000, 500}));
  // The folder is flushed before its time is read back through entry.
  ASSERT_TRUE(sub->sync());
  const auto d = folder.entry("d");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, SafeFolder::EntryKind::Folder);
  EXPECT_EQ(d->modified.seconds, 1'700'000'000);
  // The 500 nanoseconds survive the round trip.
  EXPECT_EQ(d->modified.nanoseconds, 500u);

  // Only the two names created in this test are expected, so no temporary file remains.
  auto listed = folder.list();
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& entry : *listed) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"d", "ro"}));
  // A missing name gives no entry.
  EXPECT_FALSE(folder.entry("missing"));
  (void)sub->set_read_only(false);
#ifdef _WIN32
  ::SetFileAttributesW((target() / "ro").c_str(), FILE_ATTRIBUTE_NORMAL);
#endif
}

}  // namespace
}  // namespace ormavel::platform
