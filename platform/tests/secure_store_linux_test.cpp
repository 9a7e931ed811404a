/*
 * Checks the Secret Service store by calling libsecret directly. An item written by the store can
 * be found by its "target" attribute alone, as another program would find it. A value that another
 * program stored as bytes that are not text reads back as a retrieve error. A second test runs a
 * copy of the test binary with the session bus pointed at a socket that does not exist, and
 * expects every store operation to report that the platform secure storage is out of reach.
 */
#include <cstdio>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "ormavel/core/random.h"
#include "ormavel/platform/secure_store.h"
#include "secure_store_testing.h"

namespace ormavel::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Kind = CredentialError::Kind;

// With `by_target_only`, looks items up by their "target" attribute alone, as
// another program would; otherwise stores items as the store itself does.
const SecretSchema* target_schema(bool by_target_only) {
  // Both schemas share the name and the single "target" string attribute and differ only in their
  // flags.
  static const auto make = [](SecretSchemaFlags flags) {
    SecretSchema s{};
    s.name = "example.ormavel.Credential";
    s.flags = flags;
    s.attributes[0] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  };
  // With SECRET_SCHEMA_DONT_MATCH_NAME a lookup ignores the schema name and matches on the
  // attributes alone.
  static const SecretSchema any = make(SECRET_SCHEMA_DONT_MATCH_NAME), own = make(SECRET_SCHEMA_NONE);
  return by_target_only ? &any : &own;
}

class SecretServiceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!secret_service_available()) GTEST_SKIP() << "no session bus; run through scripts/test";
  }
  // A fresh suffix for each test keeps its items apart from others in the real, shared store.
  const std::string unique_ = "ormavel-test-" + core::uuid_v4();
};

TEST_F(SecretServiceStoreTest, ItemsCarryTheTargetNameAsAttribute) {
  auto store = open_secure_store();
  const Credential credential{"cmk-K." + unique_, "cmk-K", "Ormavel cmk-K for " + unique_};
  ASSERT_TRUE(store->write(credential, "//////////////////////////////////////////8="));
  gchar* text =
      secret_password_lookup_sync(target_schema(true), nullptr, nullptr, "target", credential.target.c_str(), nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "//////////////////////////////////////////8=");
  // Strings returned by secret_password_lookup_sync are freed with secret_password_free.
  secret_password_free(text);
  ASSERT_TRUE(store->remove(credential));

  // A value that another program stored as bytes that are not text.
  const Credential legacy{"tokens." + unique_, "tokens", ""};
  SecretValue* raw = secret_value_new("\xff\xfe\xfd", 3, "application/octet-stream");
  // The value is stored under the store's own schema, so the store's read finds it.
  ASSERT_TRUE(secret_password_store_binary_sync(target_schema(false), SECRET_COLLECTION_DEFAULT, "raw", raw, nullptr,
                                                nullptr, "target", legacy.target.c_str(), nullptr));
  secret_value_unref(raw);
  // The store refuses to hand back bytes that are not UTF-8.
  EXPECT_EQ(store->read(legacy).error().message(), "Failed to retrieve credential: Password cannot be UTF-8 encoded");
  ASSERT_TRUE(store->remove(legacy));
}

TEST(SecretServiceStoreAbsent, SaysSoWhenNoSecretServiceAnswers) {
  // This variable is set only in the child started below; there the test does the real checks and
  // returns.
  if (std::getenv("ORMAVEL_TEST_NO_BUS_CHILD") != nullptr) {
    // In the child: the session bus address leads nowhere.
    auto store = open_secure_store();
    const Credential credential{"cmk.ormavel-test-absent", "cmk", ""};
    auto loaded = store->read(credential);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), Kind::RetrieveError);
    EXPECT_THAT(loaded.error().message(),
                StartsWith("Failed to retrieve credential: Couldn't access platform secure storage: no Secret Service"));
    auto stored = store->write(credential, "AQID");
    ASSERT_FALSE(stored);
    EXPECT_THAT(stored.error().message(),
                StartsWith("Failed to store credential: Couldn't access platform secure storage: "));
    EXPECT_THAT(store->remove(credential).error().message(), HasSubstr("Couldn't access platform secure storage"));
    return;
  }
  // The bus connection is made once per process, so the check runs in a fresh one.
  char self[4096];
  // readlink does not terminate its result, hence the room kept for the NUL and the line that adds
  // it.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  // env sets the bus address and the child marker for the child only, and the filter runs just
  // this test there; stderr joins stdout.
  const std::string command = std::string("env DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/ormavel-bus ") +
                              "ORMAVEL_TEST_NO_BUS_CHILD=1 '" + self +
                              "' --gtest_filter=SecretServiceStoreAbsent.SaysSoWhenNoSecretServiceAnswers 2>&1";
  FILE* child = ::popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  char buffer[4096];
  // Reads the child's output until end of file so that it can be shown if the test fails.
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, child)) > 0;) output.append(buffer, got);
  const int status = ::pclose(child);
  EXPECT_EQ(status, 0) << output;
  // An exit status of 0 alone is not enough: the child must also have run this test and reported
  // it as passed.
  EXPECT_THAT(output, HasSubstr("[  PASSED  ] 1 test")) << output;
}

}  // namespace
}  // namespace ormavel::platform
