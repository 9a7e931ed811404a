/*
 * Tests how the daemon derives a hardware fingerprint and a device name from a MachineIdentity.
 * identity() gives a GUID reader that returns the given GUID or fails with ENOENT, and a host-name
 * reader that always fails with EIO. With a GUID, the fingerprint comes only from the trimmed GUID
 * and is written to a hardware_fingerprint file in the data directory. Without one, the daemon
 * logs a warning, uses the trimmed cached text, or writes a fresh random value with mode 0600.
 * When the data directory cannot exist, every call without a GUID yields a new value.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

#include "auth/device_identity.h"
#include "log_capture.h"
#include "state_test_support.h"

namespace ormavel::daemon::auth {
namespace {

using state::testing::read_file;
namespace fs = std::filesystem;

const std::string kGuid = "6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
// Expected fingerprint pinned for kGuid; any change to the derivation fails these tests.
const std::string kGuidFingerprint = "2c9bbda21c72c804007ceaf5c526f046057f35f53119cb4b193c6cb4a209dffc";

// The GUID is captured by value, so the returned readers stay valid after the argument is gone.
MachineIdentity identity(std::optional<std::string> guid) {
  return MachineIdentity{
      [guid]() -> std::expected<std::string, core::IoError> {
        if (guid) return *guid;
        return std::unexpected(core::IoError::from_os(ENOENT));
      },
      []() -> std::expected<std::string, int> { return std::unexpected(EIO); },
  };
}

TEST(Fingerprint, DerivedFromTheGuid) {
  EXPECT_EQ(fingerprint_of_guid(kGuid), kGuidFingerprint);
  // Surrounding spaces and CR LF are trimmed before derivation.
  EXPECT_EQ(fingerprint_of_guid(" " + kGuid + "\r\n"), kGuidFingerprint);
  // Letter case is not folded: the uppercase GUID gives a different fingerprint.
  EXPECT_NE(fingerprint_of_guid("6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F"), kGuidFingerprint);
}

TEST(Fingerprint, CacheFile) {
  // A fallback value is exactly 32 lowercase hex digits.
  const std::regex random("[0-9a-f]{32}");
  struct Case {
    std::string name;
    std::optional<std::string> guid;
    std::optional<std::string> cached;  // content before; none: no file
    std::string expected;               // "random": a fresh 32-digit value
    std::string file_after;             // "same": the value returned
  };
  // A GUID always wins and overwrites the cache. Without one, usable cached text is returned
  // trimmed and the file is left untouched. A blank, missing or non-UTF-8 cache is replaced by a
  // new random value.
  const std::vector<Case> cases = {
      {"guid overwrites a random cache", kGuid, "0123456789abcdef0123456789abcdef", kGuidFingerprint, "same"},
      {"no guid, cached text trimmed", std::nullopt, "  cached-value\n", "cached-value", "  cached-value\n"},
      {"no guid, blank cache", std::nullopt, " \n", "random", "same"},
      {"no guid, no cache", std::nullopt, std::nullopt, "random", "same"},
      {"no guid, cache not UTF-8", std::nullopt, std::string("\xff\xfe"), "random", "same"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state::testing::StateFixture f;
    const fs::path cache = f.data() / "hardware_fingerprint";
    if (c.cached) write_file(cache, *c.cached);
    LogCapture log;
    const std::string fingerprint = compute_hardware_fingerprint(f.config, identity(c.guid));
    if (c.expected == "random") {
      EXPECT_TRUE(std::regex_match(fingerprint, random)) << fingerprint;
      // A second call returns the same random value, which proves the value was persisted to the
      // cache file.
      EXPECT_EQ(compute_hardware_fingerprint(f.config, identity(c.guid)), fingerprint);
    } else {
      EXPECT_EQ(fingerprint, c.expected);
    }
    EXPECT_EQ(read_file(cache), c.file_after == "same" ? fingerprint : c.file_after);
    struct stat info {};
    ASSERT_EQ(::stat(cache.c_str(), &info), 0);
    // The mode is checked only where the daemon wrote the file; in the trimmed case the file keeps
    // the mode the test created it with.
    if (c.file_after == "same") {
      EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    // The warning must be the first log line, and it appears exactly when no GUID is available.
    const bool warned = !log.messages().empty() &&
                        log.messages()[0] == "OS machine-id unavailable; falling back to cached fingerprint";
    EXPECT_EQ(warned, !c.guid);
  }
}

TEST(Fingerprint, WithoutADataDirectoryEveryCallIsFresh) {
  state::testing::StateFixture f;
  // A regular file is placed where a parent directory is needed, so the data directory can never
  // be created.
  write_file(f.tmp.path() / "file", "x");
  f.config.daemon.data_dir = f.tmp.path() / "file" / "data";
  const std::string first = compute_hardware_fingerprint(f.config, identity(std::nullopt));
  // With nowhere to cache, two calls without a GUID differ.
  EXPECT_NE(compute_hardware_fingerprint(f.config, identity(std::nullopt)), first);
  // The GUID path still works, because it does not depend on the cache.
  EXPECT_EQ(compute_hardware_fingerprint(f.config, identity(kGuid)), kGuidFingerprint);
}

TEST(DeviceName, UnknownWhenTheHostNameCannotBeRead) {
  // With the host-name reader failing, the name falls back to "Unknown Device".
  EXPECT_EQ(device_name(identity(kGuid)), "Unknown Device");
  // A null GUID reader is accepted here, since the name depends only on the host-name reader.
  EXPECT_EQ(device_name(MachineIdentity{nullptr, [] { return std::expected<std::string, int>("pc-1"); }}), "pc-1");
}

}  // namespace
}  // namespace ormavel::daemon::auth
