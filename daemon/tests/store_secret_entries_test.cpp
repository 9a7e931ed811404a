/*
 * Tests SecretEntries, which keeps the legacy master key and token pair and per-profile keys and
 * token pairs as named entries in a platform secure store. A parameterised contract suite runs the
 * same checks on the system store and the in-memory store, each test under a fresh random service
 * name and with a teardown deleting the entries it stores. Further tests pin the exact stored
 * texts (Base64 keys, JSON token pairs), check that damaged values never appear in errors, fix the
 * log lines of legacy entries, and cover the service name taken from the environment.
 */
#include "store/secret_entries.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.h"
#include "ormavel/core/random.h"
#include "ormavel/platform/memory_secure_store.h"
#include "secure_store_testing.h"
#include "scoped_env.h"
#include "store_test_support.h"

namespace ormavel::daemon::store {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using platform::MemorySecureStore;
using testing::MemorySecrets;
using Kind = CredentialError::Kind;

// Bytes seed, seed+7, seed+14 and so on, wrapping in 8 bits; key_of(5, 3) is 3, 10, 17, 24, 31.
std::vector<std::uint8_t> key_of(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> key(size);
  for (std::size_t i = 0; i < size; ++i) key[i] = static_cast<std::uint8_t>(seed + i * 7);
  return key;
}

// The entries on the system's store (Secret Service, Credential Manager) and on the in-memory store alike.
struct StoreKind {
  std::string name;
  // Creates a fresh store for each test.
  std::function<std::shared_ptr<platform::SecureStore>()> open;
  // Set for the system store on non-Windows builds, which needs a reachable Secret Service.
  bool needs_secret_service;
};

// Gives gtest the store name when it prints a parameter.
void PrintTo(const StoreKind& k, std::ostream* os) { *os << k.name; }

class SecretEntriesContract : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    if (GetParam().needs_secret_service && !secret_service_available()) {
      GTEST_SKIP() << "no session bus; run through scripts/test";
    }
    // A random service name keeps runs apart on a shared system store.
    entries_.emplace(GetParam().open(), "ormavel-test-" + core::uuid_v4());
  }
  void TearDown() override {
    // A skipped SetUp leaves entries_ empty, so there is nothing to delete.
    if (!entries_) return;
    (void)entries_->delete_cmk();
    (void)entries_->delete_tokens();
    for (const char* profile : {"user-abc", "odd"}) {
      (void)entries_->delete_subscriber_cmk(profile);
      (void)entries_->delete_subscriber_tokens(profile);
    }
  }
  // Optional so construction waits until SetUp has decided not to skip.
  std::optional<SecretEntries> entries_;
};

TEST_P(SecretEntriesContract, EveryEntryRoundTripsOnItsOwn) {
  SecretEntries& store = *entries_;
  const auto legacy = key_of(32, 1), profile = key_of(32, 2), odd = key_of(5, 3);
  ASSERT_TRUE(store.store_cmk(legacy));
  ASSERT_TRUE(store.store_subscriber_cmk("user-abc", profile));
  ASSERT_TRUE(store.store_subscriber_cmk("odd", odd));
  ASSERT_TRUE(store.store_tokens("legacy-access", "legacy-refresh"));
  // Quote, backslash, newline and a non-ASCII character check that the token text survives
  // escaping.
  ASSERT_TRUE(store.store_subscriber_tokens("user-abc", "a\"\\\n€", "r"));

  EXPECT_EQ(*store.load_cmk(), legacy);
  EXPECT_EQ(*store.load_subscriber_cmk("user-abc"), profile);
  // Profile keys of any length round-trip here; the 32-byte check lives in the profile wrappers.
  EXPECT_EQ(*store.load_subscriber_cmk("odd"), odd) << "any key length comes back";
  EXPECT_EQ(*store.load_tokens(), (TokenPair{"legacy-access", "legacy-refresh"}));
  EXPECT_EQ(*store.load_subscriber_tokens("user-abc"), (TokenPair{"a\"\\\n€", "r"}));

  ASSERT_TRUE(store.store_subscriber_tokens("user-abc", "a2", "r2"));
  EXPECT_EQ(*store.load_subscriber_tokens("user-abc"), (TokenPair{"a2", "r2"})) << "a store replaces";

  ASSERT_TRUE(store.delete_subscriber_cmk("user-abc"));
  EXPECT_EQ(store.load_subscriber_cmk("user-abc").error().kind(), Kind::NotFound);
  EXPECT_EQ(*store.load_cmk(), legacy) << "deleting one entry leaves the others";
  ASSERT_TRUE(store.delete_cmk());
  ASSERT_TRUE(store.delete_tokens());
  ASSERT_TRUE(store.delete_subscriber_tokens("user-abc"));
  EXPECT_EQ(store.load_tokens().error(), CredentialError::not_found());
}

TEST_P(SecretEntriesContract, MissingEntriesAreNotFoundAndDeleteQuietly) {
  SecretEntries& store = *entries_;
  EXPECT_EQ(store.load_cmk().error().message(), "Credential not found");
  EXPECT_EQ(store.load_subscriber_cmk("p").error().kind(), Kind::NotFound);
  EXPECT_EQ(store.load_subscriber_tokens("p").error().kind(), Kind::NotFound);
  EXPECT_EQ(store.load_tokens().error().kind(), Kind::NotFound);
  EXPECT_TRUE(store.delete_cmk());
  EXPECT_TRUE(store.delete_subscriber_cmk("p"));
  EXPECT_TRUE(store.delete_subscriber_tokens("p"));
  EXPECT_TRUE(store.delete_tokens());
}

TEST_P(SecretEntriesContract, TokenPairsBeyondTheLimitAreRefusedAndTheEarlierPairStays) {
  SecretEntries& store = *entries_;
  // 38 characters of JSON around the tokens; "€" is one UTF-16 unit but three bytes of UTF-8.
  const std::string at_limit = repeat("€", 1280 - 38);
  ASSERT_TRUE(store.store_tokens(at_limit, ""));
  EXPECT_EQ(store.load_tokens()->access_token, at_limit);

  struct Case {
    std::string access, refresh, message;
  } cases[] = {
      {at_limit + "x", "",
       "Failed to store credential: Attribute 'password' is longer than platform limit of 2560 chars"},
      {"a", "r\xff", "Failed to store credential: a token is not valid UTF-8"},
  };
  // Each refused store leaves the earlier pair readable.
  for (const Case& c : cases) {
    auto refused = store.store_tokens(c.access, c.refresh);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.message);
    EXPECT_EQ(store.load_tokens()->access_token, at_limit);
  }
}

TEST_P(SecretEntriesContract, NamesBeyondTheLimitsFailEveryOperationAsStoreErrors) {
  SecretEntries& store = *entries_;
  // 513 characters plus "cmk-" exceed the 513 limit on the user attribute, and load and delete
  // fail the same way as store.
  const std::string long_profile = repeat("k", 513);  // "cmk-" makes the entry name 517 bytes
  const std::string user_text = "Failed to store credential: Attribute 'user' is longer than platform limit of 513 chars";
  EXPECT_EQ(store.store_subscriber_cmk(long_profile, key_of(32, 0)).error().message(), user_text);
  EXPECT_EQ(store.load_subscriber_cmk(long_profile).error().message(), user_text);
  EXPECT_EQ(store.delete_subscriber_tokens(long_profile).error().message(), user_text);

  // A 300-character profile stays under the user limit but fails on the comment attribute, still
  // as a StoreError.
  auto long_comment = store.load_subscriber_tokens(repeat("p", 300));
  ASSERT_FALSE(long_comment);
  EXPECT_EQ(long_comment.error().kind(), Kind::StoreError);
  EXPECT_THAT(long_comment.error().message(), HasSubstr("Attribute 'comment'"));

  // A service name of 32767 characters fails even a load, with the target attribute's limit.
  SecretEntries long_service(GetParam().open(), repeat("s", 32767));
  EXPECT_EQ(long_service.load_cmk().error().message(),
            "Failed to store credential: Attribute 'target' is longer than platform limit of 32767 chars");
}

// Each test runs once on the platform's system store and once on MemorySecureStore, named after
// StoreKind::name.
INSTANTIATE_TEST_SUITE_P(
    Stores, SecretEntriesContract,
    ::testing::Values(
#ifdef _WIN32
                      StoreKind{"credential_manager", [] { return platform::open_secure_store(); }, false},
#else
                      StoreKind{"secret_service", [] { return platform::open_secure_store(); }, true},
#endif
                      StoreKind{"memory", [] { return std::make_shared<MemorySecureStore>(); }, false}),
    [](const auto& info) { return info.param.name; });

// 32 bytes of 0xFF give padded Base64, {1, 2, 3} gives "AQID", and the token JSON escapes the
// quote but keeps "/" and "é"; three entries show each value under its own name.
TEST(SecretEntriesEncoding, EntriesHaveTheirFixedNamesAndTexts) {
  MemorySecrets s("svc");
  ASSERT_TRUE(s.store_subscriber_cmk("K", std::vector<std::uint8_t>(32, 0xFF)));
  ASSERT_TRUE(s.store_tokens("a\"b", "r/é"));
  ASSERT_TRUE(s.store_cmk(std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(s.stored_value("cmk-K"), "//////////////////////////////////////////8=");
  EXPECT_EQ(s.stored_value("tokens"), R"({"access_token":"a\"b","refresh_token":"r/é"})");
  EXPECT_EQ(s.stored_value("cmk"), "AQID");
  EXPECT_EQ(s.memory().entry_count(), 3u);
}

// Non-string members count as missing, broken JSON or raw control characters are not valid JSON,
// non-UTF-8 bytes cannot be encoded, and bad Base64 keys are matched only by prefix.
TEST(SecretEntriesEncoding, DamagedValuesLoadAsRetrieveErrorsThatNeverQuoteThem) {
  struct Case {
    std::string entry;
    std::string stored;
    std::string message;  // prefix of the expected text
  } cases[] = {
      {"tokens", R"({"access_token":"a"})", "Failed to retrieve credential: Missing refresh_token"},
      {"tokens", R"({"access_token":1,"refresh_token":"r"})", "Failed to retrieve credential: Missing access_token"},
      {"tokens", R"({"refresh_token":"r"})", "Failed to retrieve credential: Missing access_token"},
      {"tokens", R"(["a","b"])", "Failed to retrieve credential: Missing access_token"},
      {"tokens", R"({"access_token":"s3cr3t","refresh_token":2})", "Failed to retrieve credential: Missing refresh_token"},
      {"tokens", "secret-looking garbage", "Failed to retrieve credential: the stored token pair is not valid JSON"},
      {"tokens", R"({"access_token":"s3cr3t)", "Failed to retrieve credential: the stored token pair is not valid JSON"},
      {"tokens", R"({"access_token":"s3cr3t" "refresh_token":"r"})",
       "Failed to retrieve credential: the stored token pair is not valid JSON"},
      {"tokens", "{\"access_token\":\"s3cr3t\x01\"}",
       "Failed to retrieve credential: the stored token pair is not valid JSON"},
      {"tokens", "\xff\xfe", "Failed to retrieve credential: Password cannot be UTF-8 encoded"},
      {"cmk", "AQI", "Failed to retrieve credential: "},
      {"cmk", "AQJ=", "Failed to retrieve credential: "},
  };
  for (const Case& c : cases) {
    MemorySecrets s("svc");
    s.put_stored_value(c.entry, c.stored);
    std::optional<CredentialError> error;
    if (c.entry == "cmk") {
      auto key = s.load_cmk();
      ASSERT_FALSE(key) << c.stored;
      error = key.error();
    } else {
      auto pair = s.load_tokens();
      ASSERT_FALSE(pair) << c.stored;
      error = pair.error();
    }
    EXPECT_EQ(error->kind(), Kind::RetrieveError) << c.stored;
    EXPECT_THAT(error->message(), StartsWith(c.message)) << c.stored;
    // Neither the message nor the debug text may contain the stored value.
    for (const char* secret : {"garbage", "s3cr3t"}) {
      EXPECT_THAT(error->message(), Not(HasSubstr(secret))) << "stored text never shows in errors";
      EXPECT_THAT(error->debug_text(), Not(HasSubstr(secret)));
    }
  }
  struct Read {
    std::string stored;
    TokenPair pair;
  } reads[] = {
      {R"({"refresh_token":"r","extra":[1],"access_token":"a"})", {"a", "r"}},  // other members are ignored
      {R"({"access_token":"old","refresh_token":"r","access_token":"a"})", {"a", "r"}},  // the last one counts
      {" {\"access_token\":\"\\u20ac\",\"refresh_token\":\"\"}\n", {"€", ""}},
  };
  for (const Read& r : reads) {
    MemorySecrets s("svc");
    s.put_stored_value("tokens", r.stored);
    auto pair = s.load_tokens();
    ASSERT_TRUE(pair) << r.stored << ": " << pair.error().message();
    EXPECT_EQ(*pair, r.pair) << r.stored;
  }
}

// Only the legacy entries log; the profile calls between them add no lines, and a delete of a
// missing entry still logs its line.
TEST(SecretEntriesLogging, LegacyEntriesLogTheirFixedLines) {
  MemorySecrets s("svc");
  LogCapture logs;
  ASSERT_TRUE(s.store_cmk(key_of(32, 0)));
  ASSERT_TRUE(s.store_tokens("a", "r"));
  ASSERT_TRUE(s.delete_cmk());
  ASSERT_TRUE(s.delete_tokens());
  ASSERT_TRUE(s.delete_tokens());  // missing now: still a success with its line
  ASSERT_TRUE(s.store_subscriber_cmk("p", key_of(32, 0)));
  ASSERT_TRUE(s.delete_subscriber_tokens("p"));
  // 2000 bytes encode to 4 * ceil(2000 / 3) = 2668 Base64 characters, above the 2560 limit, so
  // this store fails and logs at Error.
  ASSERT_FALSE(s.store_cmk(key_of(2000, 0)));  // 2668 characters of Base64
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{
                                 "CMK stored successfully in Windows Credential Manager",
                                 "Tokens stored successfully in Windows Credential Manager",
                                 "CMK deleted from Windows Credential Manager",
                                 "Tokens deleted from Windows Credential Manager",
                                 "Tokens deleted from Windows Credential Manager",
                                 "Failed to store CMK: Attribute 'password' is longer than platform limit of 2560 chars",
                             }));
  for (const auto& e : logs.events()) EXPECT_EQ(e.target, "ormavel_platform::windows::credentials");
  EXPECT_EQ(logs.events().back().level, core::LogLevel::Error);
  EXPECT_EQ(logs.events().front().level, core::LogLevel::Debug);
}

// An unset, empty or non-UTF-8 variable gives the default name; any other value is used exactly,
// spaces included.
TEST(KeyringServiceName, EnvironmentOverridesTheDefaultWhenNotEmpty) {
  struct Case {
    std::optional<std::string> env;
    std::string expected;
  } cases[] = {
      {std::nullopt, "example.ormavel.client"},
      {"", "example.ormavel.client"},
      {" custom.service ", " custom.service "},
      {"bad\xff", "example.ormavel.client"},
  };
  for (const Case& c : cases) {
    ScopedEnv env("ORMAVEL_KEYRING_SERVICE", c.env);
    EXPECT_EQ(keyring_service_name(), c.expected);
  }
  ScopedEnv env("ORMAVEL_KEYRING_SERVICE", "svc.example");
  auto memory = std::make_shared<MemorySecureStore>();
  SecretEntries entries(memory, keyring_service_name());
  ASSERT_TRUE(entries.store_subscriber_cmk("K", key_of(32, 0)));
  // The memory store keys the secret by the entry name, a dot and the service name.
  EXPECT_TRUE(memory->stored_secret("cmk-K.svc.example"));
}

}  // namespace
}  // namespace ormavel::daemon::store
