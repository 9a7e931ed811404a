/*
 * Checks that read_machine_guid_from turns a 32-hex-digit machine id into a lower-case 8-4-4-4-12
 * GUID. It tries its files in order and fails on short, non-hex, empty or absent input. The test
 * also checks that computer_host_name returns a non-empty name.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "ormavel/platform/machine_identity.h"
#include "test_dir.h"

namespace ormavel::platform {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(MachineIdentity, MachineIdBecomesALowerCaseGuid) {
  struct Case {
    std::string content;
    std::string guid;  // empty: an error
  };
  const std::vector<Case> cases = {
      {"6f1c2d3e4a5b4c6d8e9f0a1b2c3d4e5f\n", "6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f"},
      {"  6F1C2D3E4A5B4C6D8E9F0A1B2C3D4E5F  ", "6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f"},
      {"6f1c2d3e4a5b4c6d8e9f0a1b2c3d4e5", ""},
      {"6f1c2d3e4a5b4c6d8e9f0a1b2c3d4e5g", ""},
      {"", ""},
  };
  TestDir dir;
  for (const auto& c : cases) {
    // The same file is overwritten for each case, so every case reads only its own content.
    write(dir.path() / "machine-id", c.content);
    const std::vector<fs::path> files = {dir.path() / "machine-id"};
    auto guid = read_machine_guid_from(files);
    if (c.guid.empty()) {
      EXPECT_FALSE(guid) << c.content;
    } else {
      EXPECT_EQ(guid.value_or(""), c.guid) << c.content;
    }
  }
}

TEST(MachineIdentity, SecondFileServesWhenTheFirstIsMissing) {
  TestDir dir;
  write(dir.path() / "dbus", "00112233445566778899aabbccddeeff");
  const std::vector<fs::path> files = {dir.path() / "missing", dir.path() / "dbus"};
  // The missing first file is passed over rather than failing the whole read.
  EXPECT_EQ(read_machine_guid_from(files).value_or(""), "00112233-4455-6677-8899-aabbccddeeff");
  const std::vector<fs::path> none = {dir.path() / "missing"};
  EXPECT_FALSE(read_machine_guid_from(none));
}

TEST(MachineIdentity, HostNameIsThatOfTheSystem) {
  auto name = computer_host_name();
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->empty());
}

}  // namespace
}  // namespace ormavel::platform
