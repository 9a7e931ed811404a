#include "store/credentials.h"

#include <gtest/gtest.h>

#include "ormavel/core/encoding.h"
#include "store_test_support.h"

namespace ormavel::daemon::store {
namespace {

using namespace testing;

TEST(CredentialsDigest, LengthPrefixedTriple) {
  EXPECT_EQ(core::to_hex(credentials_digest("user-ea3fd43be1e57d62e163dae19fc740bd", "access", "refresh")),
            "5f5b3ea3232d9a5734ae19c5506a73dd4e9def5ebe6c2722da1319b1087ed855");
  EXPECT_EQ(credentials_digest(std::nullopt, "a", "b"), credentials_digest(std::string(), "a", "b"));
  EXPECT_NE(credentials_digest(std::nullopt, "a", "b"), credentials_digest(std::nullopt, "b", "a"));
  // Moving a byte across a boundary changes the digest.
  EXPECT_NE(credentials_digest(std::string("k"), "ab", "c"), credentials_digest(std::string("k"), "a", "bc"));
}

TEST(RemoveCredentialsFile, RemovesTheFileAndSucceedsWithoutOne) {
  DataDirFixture f;
  EXPECT_TRUE(remove_credentials_file(f.config));
  write_file(f.data() / "credentials.json", "{}");
  write_file(f.data() / "profiles.json", "{}");
  ASSERT_TRUE(remove_credentials_file(f.config));
  EXPECT_EQ(entries(f.data()), std::set<std::string>{"profiles.json"});
  Config none;
  auto failed = remove_credentials_file(none);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Cannot resolve the data directory: Data directory not found");
}

}  // namespace
}  // namespace ormavel::daemon::store
