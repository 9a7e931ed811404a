/*
 * Checks the stored sign-in data: the credentials digest, the formats of the profiles store and
 * the credentials file, and write_active_profile. That function writes the profiles file first and
 * the credentials file second, and restores the old profiles bytes if the second write fails. The
 * reading table shows which hand-written profiles files load and which fail as Parse errors, and
 * that a load never changes the file. writer_failing_after injects write failures, so the path
 * where the restore also fails can be tested.
 */
#include "store/credentials.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "ormavel/core/encoding.h"
#include "store_test_support.h"

namespace ormavel::daemon::store {
namespace {

using namespace testing;

// Each part is hashed behind its length. Because of that, part order matters, and moving a byte
// between parts ("ab","c" versus "a","bc") gives a different digest.
TEST(CredentialsDigest, LengthPrefixedTriple) {
  // The fixed hex value pins the exact encoding; any change to how the parts are framed changes
  // it.
  EXPECT_EQ(core::to_hex(credentials_digest("user-ea3fd43be1e57d62e163dae19fc740bd", "access", "refresh")),
            "5f5b3ea3232d9a5734ae19c5506a73dd4e9def5ebe6c2722da1319b1087ed855");
  // A missing profile key hashes the same as an empty one.
  EXPECT_EQ(credentials_digest(std::nullopt, "a", "b"), credentials_digest(std::string(), "a", "b"));
  EXPECT_NE(credentials_digest(std::nullopt, "a", "b"), credentials_digest(std::nullopt, "b", "a"));
  // Moving a byte across a boundary changes the digest.
  EXPECT_NE(credentials_digest(std::string("k"), "ab", "c"), credentials_digest(std::string("k"), "a", "bc"));
}

const std::string kUser = "user-ea3fd43be1e57d62e163dae19fc740bd";
const std::string kOrg = "organization-7c977c7a99752be365c24441f7f8b097";

// Fills every field, including the largest u64 quota, so the credentials.json fixture covers each
// key with a value.
Credentials org_credentials() {
  Credentials c;
  c.device_id = "dev-1";
  c.subscriber_type = "organization";
  c.subscriber_id = "7f3c";
  c.subscriber_name = "Firma s.r.o.";
  c.organization_id = "7f3c";
  c.organization_name = "Firma s.r.o.";
  c.quota_bytes = 18446744073709551615ull;
  c.user_id = "u-9";
  c.user_email = "eva@example.com";
  c.user_name = "Eva";
  c.policy_cursor = 12;
  return c;
}

// The user profile is active with empty credentials, next to a filled organization entry.
ProfilesStore fixture_store() {
  ProfilesStore store;
  store.active = kUser;
  store.profiles[kUser] = Credentials{};
  store.profiles[kOrg] = org_credentials();
  return store;
}

TEST(Profiles, WritesTheFixtureBytesAndReadsThemBack) {
  DataDirFixture f;
  ASSERT_TRUE(save_profiles(f.config, fixture_store()));
  ASSERT_TRUE(save_credentials_file(f.config, org_credentials()));
  EXPECT_EQ(read_file(f.data() / "profiles.json"), fixture_text("profiles.json"));
  EXPECT_EQ(read_file(f.data() / "credentials.json"), fixture_text("credentials.json"));
  EXPECT_EQ(mode_of(f.data() / "profiles.json"), 0600u);
  auto loaded = load_profiles(f.config);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, fixture_store());
}

TEST(Profiles, ReadingTable) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<ProfilesStore> expected;  // none: a Parse error
  };
  ProfilesStore only_active;
  only_active.active = "k";
  ProfilesStore later_wins;
  Credentials second;
  second.user_id = "2";
  later_wins.profiles["k"] = second;
  ProfilesStore array_form;
  array_form.profiles["k"].policy_cursor = 0;
  array_form.profiles["k"].device_id = "d";
  // An empty file or an empty top-level array is refused. Either top-level key may be absent, and
  // the store may be an array holding just the active key. A credentials array needs all ten
  // values, and nine are refused. A repeated profile key keeps the later entry, but a repeated
  // field inside one record fails. A null policy_cursor, a negative quota and a number where text
  // is expected also fail.
  const Case cases[] = {
      {"empty file", "", std::nullopt},
      {"empty array", "[]", std::nullopt},
      {"only profiles", R"({"profiles": {}})", ProfilesStore{}},
      {"only active", R"({"active": "k"})", only_active},
      {"array form of the store", R"(["k"])", only_active},
      {"later duplicate profile wins", R"({"profiles": {"k": {"user_id": "1"}, "k": {"user_id": "2"}}})",
       later_wins},
      {"unknown keys of every kind",
       R"({"x": [1, {"y": 2}], "profiles": {"k": {"z": {"a": []}, "q": 5, "user_id": "2"}}})", later_wins},
      {"credentials array of ten values",
       R"({"profiles": {"k": ["d", null, null, null, null, null, null, null, null, null]}})", array_form},
      {"credentials array of nine values", R"({"profiles": {"k": ["d", null, null, null, null, null, null, null, null]}})",
       std::nullopt},
      {"device_id twice", R"({"profiles": {"k": {"device_id": "a", "device_id": "b"}}})", std::nullopt},
      {"policy_cursor null", R"({"profiles": {"k": {"policy_cursor": null}}})", std::nullopt},
      {"negative quota", R"({"profiles": {"k": {"quota_bytes": -1}}})", std::nullopt},
      {"number as text", R"({"profiles": {"k": {"user_id": 5}}})", std::nullopt},
  };
  for (const auto& c : cases) {
    DataDirFixture f;
    write_file(f.data() / "profiles.json", c.text);
    auto loaded = load_profiles(f.config);
    expect_load(c.name, loaded, c.expected);
    // Loading never rewrites the file, whether it succeeds or fails.
    EXPECT_EQ(read_file(f.data() / "profiles.json"), c.text) << c.name;
  }
  // A missing profiles file loads as an empty store.
  DataDirFixture missing;
  auto loaded = load_profiles(missing.config);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, ProfilesStore{});
}

TEST(Profiles, EmptyCredentialsAreWrittenWithAllElevenKeys) {
  DataDirFixture f;
  ASSERT_TRUE(save_credentials_file(f.config, Credentials{}));
  const std::string text = read_file(f.data() / "credentials.json");
  // Eleven key lines plus the two brace lines give twelve newlines, with no newline after the
  // closing brace. Unset fields are written as null and policy_cursor as 0.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 12);
  EXPECT_NE(text.find("\"device_id\": null,"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\"policy_cursor\": 0\n}"));
}

TEST(WriteActiveProfile, WritesBothFilesOrRollsTheProfilesBack) {
  DataDirFixture f;
  const ProfilesStore current = fixture_store();
  ASSERT_TRUE(save_profiles(f.config, current));
  const std::string before = read_file(f.data() / "profiles.json");

  // A folder where credentials.json must go makes the second write fail.
  write_file(f.data() / "credentials.json" / "inner", "x");
  auto failed = write_active_profile(f.config, current, kOrg, org_credentials());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(std::holds_alternative<ProfileActivationError::Write>(failed.error().value));
  EXPECT_TRUE(failed.error().message().starts_with("Cannot write the stored credentials: ")) << failed.error().message();
  // After the credentials write fails, the profiles file holds its earlier bytes again.
  EXPECT_EQ(read_file(f.data() / "profiles.json"), before);

  fs::remove_all(f.data() / "credentials.json");
  ASSERT_TRUE(write_active_profile(f.config, current, kOrg, org_credentials()));
  auto loaded = load_profiles(f.config);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->active, kOrg);
  // Only the active key changed; the profile entries were written back unchanged.
  EXPECT_EQ(loaded->profiles, current.profiles);
  EXPECT_EQ(read_file(f.data() / "credentials.json"), fixture_text("credentials.json"));

  // The profiles file itself cannot be written: nothing else is written.
  DataDirFixture blocked;
  write_file(blocked.data() / "profiles.json" / "inner", "x");
  auto refused = write_active_profile(blocked.config, current, kOrg, org_credentials());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Cannot write the subscriber profiles: "));
  // The profiles write comes first, so when it fails the credentials file is never attempted.
  EXPECT_FALSE(fs::exists(blocked.data() / "credentials.json"));
}

TEST(WriteActiveProfile, ReportsARestoreOfTheProfilesFileThatFailsToo) {
  DataDirFixture f;
  const ProfilesStore current = fixture_store();
  ASSERT_TRUE(save_profiles(f.config, current));
  // The new profiles file is written; the credentials file and then the restore fail.
  auto failed = write_active_profile(f.config, current, kOrg, org_credentials(),
                                     writer_failing_after(1, {IoError::from_os(28), IoError::from_os(13)}));
  ASSERT_FALSE(failed);
  ASSERT_TRUE(std::holds_alternative<ProfileActivationError::WriteRollbackFailed>(failed.error().value));
  EXPECT_EQ(failed.error().message(),
            "Cannot write the stored credentials: No space left on device (os error 28); restoring the "
            "previous profiles file also failed: Permission denied (os error 13)");
  auto loaded = load_profiles(f.config);
  ASSERT_TRUE(loaded);
  // Because the restore failed, the new profiles file with the organization active stays on disk.
  EXPECT_EQ(loaded->active, kOrg);
  EXPECT_FALSE(fs::exists(f.data() / "credentials.json"));
}

TEST(RemoveCredentialsFile, RemovesTheFileAndSucceedsWithoutOne) {
  DataDirFixture f;
  EXPECT_TRUE(remove_credentials_file(f.config));
  write_file(f.data() / "credentials.json", "{}");
  write_file(f.data() / "profiles.json", "{}");
  ASSERT_TRUE(remove_credentials_file(f.config));
  EXPECT_EQ(entries(f.data()), std::set<std::string>{"profiles.json"});
  NoDataDir none;
  auto failed = remove_credentials_file(none);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Cannot resolve the data directory: Data directory not found");
}

}  // namespace
}  // namespace ormavel::daemon::store
