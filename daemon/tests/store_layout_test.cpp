/*
 * Tests the store's directory layout: how a profile type and id become one folder name, which
 * strings count as a single path component, and how the data directory and per-plan snapshot
 * folders are found and created. Each test builds its own temporary data directory through
 * DataDirFixture, so the created folders, their 0700 mode and each refusal are checked on a real
 * file system.
 */
#include "store/layout.h"

#include <gtest/gtest.h>

#include "store_test_support.h"

namespace ormavel::daemon::store {
namespace {

using namespace testing;

// Only some types keep their own prefix; "household", a differently cased "User" and the empty
// type all get "subscriber-", and the hex part must match exactly for each type and id.
TEST(ProfileDirName, KnownVectors) {
  struct Case {
    const char* type;
    const char* id;
    const char* expected;
  };
  const Case cases[] = {
      {"user", "42", "user-ea3fd43be1e57d62e163dae19fc740bd"},
      {"household", "42", "subscriber-445968e5a12589e4d37da944c276f33d"},
      // The namespace test is case-sensitive and the type, not the word, is hashed.
      {"User", "42", "subscriber-933e3954c45553324b19f1e8c017f67c"},
      {"organization", "7f3c", "organization-7c977c7a99752be365c24441f7f8b097"},
  };
  for (const auto& c : cases) {
    std::string name = profile_dir_name(c.type, c.id);
    EXPECT_EQ(name, c.expected) << c.type << ":" << c.id;
    // Every produced name must also pass is_path_component, since it is joined under the data
    // directory as a single folder.
    EXPECT_TRUE(is_path_component(name));
  }
  EXPECT_TRUE(profile_dir_name("", "1").starts_with("subscriber-"));
  // 43 is the 11 characters of "subscriber-" plus 32 hex characters.
  EXPECT_EQ(profile_dir_name("", "1").size(), 43u);
}

TEST(PathComponent, RefusesAnythingButOneNormalName) {
  // The NUL case is built with an explicit length of 3 so the view keeps the byte after the NUL; a
  // plain literal would end at it.
  const std::string_view bad_names[] = {"", ".", "..", "a/b", "/", "a\\b", std::string_view("a\0b", 3)};
  for (std::string_view bad : bad_names) {
    EXPECT_FALSE(is_path_component(bad)) << bad;
  }
  // Dots are refused only as the exact names "." and "..", so "..." and a leading-dot name pass.
  for (std::string_view good : {"3f2b7a1c-0d4e-4b8a-9c1d-2e3f4a5b6c7d", "orgpol-17", "...", ".hidden"}) {
    EXPECT_TRUE(is_path_component(good)) << good;
  }
}

// The data directory is created with mode 0700; a config without one gives a fixed message, and a
// path through a regular file gives a DataDir error.
TEST(ResolveDataDir, CreatesThePrivateFolderOrReportsDataDir) {
  DataDirFixture f;
  auto dir = resolve_data_dir(f.config);
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, f.data());
  EXPECT_EQ(mode_of(f.data()), 0700u);

  NoDataDir none;
  auto missing = resolve_data_dir(none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Cannot resolve the data directory: Data directory not found");

  // A regular file at a parent position makes creating tmp/file/data impossible.
  write_file(f.tmp / "file", "x");
  Config under_file;
  under_file.daemon.data_dir = f.tmp / "file" / "data";
  auto blocked = resolve_data_dir(under_file);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().is<StateError::DataDir>());
  // data_dir_path also reports failure for the blocked config.
  EXPECT_FALSE(data_dir_path(under_file));
}

// Without an active profile snapshot_dir fails before touching the disk, so even the data
// directory is not created.
TEST(SnapshotDir, NeedsAnActiveProfileAndCreatesNothingWithout) {
  DataDirFixture f;
  StateCells cells;
  auto dir = snapshot_dir(f.config, cells, "plan-1");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "No authenticated subscriber profile");
  EXPECT_FALSE(fs::exists(f.data()));
}

TEST(SnapshotDir, CreatesThePlanFolderOnceAndRefusesUnsafeNames) {
  DataDirFixture f;
  StateCells cells;
  set_active_profile_dir(cells, "user-ea3fd43be1e57d62e163dae19fc740bd");
  auto first = snapshot_dir(f.config, cells, "plan-1");
  ASSERT_TRUE(first) << first.error().message();
  auto expected = f.profile("user-ea3fd43be1e57d62e163dae19fc740bd") / "snapshots" / "plan-1";
  EXPECT_EQ(*first, expected);
  EXPECT_TRUE(fs::is_directory(expected));
  EXPECT_EQ(mode_of(expected), 0700u);
  // The file placed inside shows that the second call reuses the folder instead of recreating or
  // emptying it.
  write_file(expected / "keep", "k");
  auto second = snapshot_dir(f.config, cells, "plan-1");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(entries(expected), std::set<std::string>{"keep"});

  for (const char* bad : {"..", "../escape", ""}) {
    EXPECT_FALSE(snapshot_dir(f.config, cells, bad)) << bad;
  }
  // None of the refused names left anything beside plan-1.
  EXPECT_EQ(entries(expected.parent_path()), std::set<std::string>{"plan-1"});

  // A file where the folder must go.
  write_file(expected.parent_path() / "blocked", "x");
  EXPECT_FALSE(snapshot_dir(f.config, cells, "blocked"));
}

}  // namespace
}  // namespace ormavel::daemon::store
