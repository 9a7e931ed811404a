/*
 * Checks entry_info and target_info on Windows against the system's own view. It covers the type,
 * size and read-only flag of a file, a read-only file and a folder. It compares the modification
 * time with the raw FILETIME, checks the error code for a missing path, and shows the difference
 * between describing a symbolic link and following it.
 */
#include "ormavel/platform/file_info.h"

#include <windows.h>

#include <fstream>

#include <gtest/gtest.h>

#include "test_dir.h"
#include "windows_testing.h"

namespace ormavel::platform {
namespace {

using Type = FileInfo::Type;

TEST(FileInfo, DescribesFilesFoldersAndTheReadOnlyAttribute) {
  TestDir dir;
  // The temporary stream is flushed and closed at the end of the statement, so the file holds its
  // bytes before it is read.
  std::ofstream(dir / "five", std::ios::binary) << "12345";
  std::ofstream(dir / "locked", std::ios::binary) << "x";
  ASSERT_TRUE(::SetFileAttributesW((dir / "locked").c_str(), FILE_ATTRIBUTE_READONLY));
  std::filesystem::create_directory(dir / "folder");
  struct Case {
    const char* name;
    Type type;
    std::uint64_t size;
    bool read_only;
  } cases[] = {
      {"five", Type::File, 5, false},
      {"locked", Type::File, 1, true},
      {"folder", Type::Directory, 0, false},
  };
  for (const Case& c : cases) {
    // For entries that are not links, both functions must agree.
    for (auto* read : {&entry_info, &target_info}) {
      auto info = read(dir / c.name);
      ASSERT_TRUE(info) << c.name << ": " << info.error().message();
      EXPECT_EQ(info->type, c.type) << c.name;
      // Size is checked only for files; the folder's size is not asserted.
      if (c.type == Type::File) {
        EXPECT_EQ(info->size, c.size) << c.name;
      }
      EXPECT_EQ(info->read_only, c.read_only) << c.name;
    }
  }
  // The modification time is the file system's, in the system clock's epoch.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(::GetFileAttributesExW((dir / "five").c_str(), GetFileExInfoStandard, &data));
  const auto ticks = static_cast<std::int64_t>(static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32 |
                                               data.ftLastWriteTime.dwLowDateTime);
  // The same conversion as the code under test: 116'444'736'000'000'000 ticks gives 0.
  const auto unix_seconds = ticks / 10'000'000 - 11'644'473'600;
  // duration_cast truncates like the integer division above, so whole seconds compare equal for
  // times after 1970.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(entry_info(dir / "five")->modified.time_since_epoch())
                .count(),
            unix_seconds);
  ::SetFileAttributesW((dir / "locked").c_str(), FILE_ATTRIBUTE_NORMAL);
  // A missing path fails and carries the Windows error code.
  EXPECT_EQ(entry_info(dir / "missing").error().os_error, ERROR_FILE_NOT_FOUND);
}

TEST(FileInfo, ALinkIsDescribedNotFollowed) {
  TestDir dir;
  std::ofstream(dir / "target", std::ios::binary) << "content";
  // The relative target is resolved from the link's own folder.
  if (!::CreateSymbolicLinkW((dir / "link").c_str(), L"target",
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "no symbolic link could be made (error " << ::GetLastError()
                 << "): Windows without developer mode or the right to make links";
  }
  // entry_info describes the link itself.
  EXPECT_EQ(entry_info(dir / "link")->type, Type::Link);
  if (running_under_wine()) {
    GTEST_SKIP() << "Wine gap: a symbolic link made with CreateSymbolicLinkW is not followed when it is opened "
                    "(its target is reported missing)";
  }
  auto followed = target_info(dir / "link");
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(followed->type, Type::File);
  // Seven bytes, the length of the target's content, read through the link.
  EXPECT_EQ(followed->size, 7u);
}

}  // namespace
}  // namespace ormavel::platform
