/*
 * Tests volume_roots_from_mountinfo, which turns the text of a mountinfo file into the list of
 * mount points to offer as volume roots. The input mixes non-block filesystems (proc, tmpfs, nfs),
 * a mount point that does not exist, a second mount of a subdirectory at an existing point, a file
 * bind mount and a malformed line. Only "/", the space-named directory and boot remain, in that
 * order. The \040 escape in a mount point is decoded to a space, and empty text gives an empty
 * list.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ormavel/platform/volume_roots.h"
#include "test_dir.h"

namespace {

using ::testing::ElementsAre;

TEST(VolumeRoots, BlockDeviceMountPointsFromMountinfo) {
  TestDir dir;
  const auto data = dir.path() / "da ta";
  const auto boot = dir.path() / "boot";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(boot);
  // hosts is a regular file, so the bind mount of /etc/hosts onto it points at a file, not a
  // directory.
  std::ofstream(dir.path() / "hosts") << "x";
  const std::string d = dir.path().string();
  const std::string text =
      "21 1 0:20 / /proc rw,nosuid - proc proc rw\n"
      "22 1 0:21 / " + d + "/boot rw - tmpfs /dev/shm rw\n"
      "23 1 8:2 / " + d + "/da\\040ta rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
      "24 1 8:1 / / rw,relatime shared:2 master:3 - ext4 /dev/sda1 rw\n"
      "25 1 8:3 / " + d + "/missing rw - ext4 /dev/sda3 rw\n"
      "26 1 8:2 /sub " + d + "/da\\040ta rw - ext4 /dev/sda2 rw\n"
      "27 1 8:1 /etc/hosts " + d + "/hosts rw - ext4 /dev/sda1 rw\n"
      "28 1 0:40 / /mnt/net rw - nfs server:/export rw\n"
      "29 1 8:4 / " + d + "/boot rw - vfat /dev/sda4 rw\n"
      "broken line\n";
  EXPECT_THAT(ormavel::platform::volume_roots_from_mountinfo(text), ElementsAre("/", data.string(), boot.string()));
  EXPECT_TRUE(ormavel::platform::volume_roots_from_mountinfo("").empty());
}

}  // namespace
