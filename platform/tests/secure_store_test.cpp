#include <cstdio>
#include <functional>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "log_capture.h"
#include "ormavel/core/random.h"
#include "ormavel/platform/memory_secure_store.h"
#include "ormavel/platform/secure_store.h"
#include "scoped_env.h"

namespace ormavel::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Kind = CredentialError::Kind;
using Op = SecureStoreOperation;

std::vector<std::uint8_t> key_of(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> key(size);
  for (std::size_t i = 0; i < size; ++i) key[i] = static_cast<std::uint8_t>(seed + i * 7);
  return key;
}

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

bool secret_service_available() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

// The behaviour every store shares, run against the real Secret Service and
// the in-memory store alike.
struct StoreKind {
  std::string name;
  std::function<std::unique_ptr<SecureStore>(std::string service)> open;
  bool needs_secret_service;
};

void PrintTo(const StoreKind& k, std::ostream* os) { *os << k.name; }

class SecureStoreContract : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    if (GetParam().needs_secret_service && !secret_service_available()) {
      GTEST_SKIP() << "no session bus; run through scripts/test";
    }
    store_ = GetParam().open("ormavel-test-" + core::uuid_v4());
  }
  std::unique_ptr<SecureStore> store_;
};

TEST_P(SecureStoreContract, EveryEntryRoundTripsOnItsOwn) {
  const auto legacy = key_of(32, 1), profile = key_of(32, 2), odd = key_of(5, 3);
  ASSERT_TRUE(store_->store_cmk(legacy));
  ASSERT_TRUE(store_->store_subscriber_cmk("user-abc", profile));
  ASSERT_TRUE(store_->store_subscriber_cmk("odd", odd));
  ASSERT_TRUE(store_->store_tokens("legacy-access", "legacy-refresh"));
  ASSERT_TRUE(store_->store_subscriber_tokens("user-abc", "a\"\\\n€", "r"));

  EXPECT_EQ(*store_->load_cmk(), legacy);
  EXPECT_EQ(*store_->load_subscriber_cmk("user-abc"), profile);
  EXPECT_EQ(*store_->load_subscriber_cmk("odd"), odd) << "any key length comes back";
  EXPECT_EQ(*store_->load_tokens(), (TokenPair{"legacy-access", "legacy-refresh"}));
  EXPECT_EQ(*store_->load_subscriber_tokens("user-abc"), (TokenPair{"a\"\\\n€", "r"}));

  ASSERT_TRUE(store_->store_subscriber_tokens("user-abc", "a2", "r2"));
  EXPECT_EQ(*store_->load_subscriber_tokens("user-abc"), (TokenPair{"a2", "r2"})) << "a store replaces";

  ASSERT_TRUE(store_->delete_subscriber_cmk("user-abc"));
  EXPECT_EQ(store_->load_subscriber_cmk("user-abc").error().kind(), Kind::NotFound);
  EXPECT_EQ(*store_->load_cmk(), legacy) << "deleting one entry leaves the others";
  ASSERT_TRUE(store_->delete_cmk());
  ASSERT_TRUE(store_->delete_tokens());
  ASSERT_TRUE(store_->delete_subscriber_tokens("user-abc"));
  EXPECT_EQ(store_->load_tokens().error(), CredentialError::not_found());
}

TEST_P(SecureStoreContract, MissingEntriesAreNotFoundAndDeleteQuietly) {
  EXPECT_EQ(store_->load_cmk().error().message(), "Credential not found");
  EXPECT_EQ(store_->load_subscriber_cmk("p").error().kind(), Kind::NotFound);
  EXPECT_EQ(store_->load_subscriber_tokens("p").error().kind(), Kind::NotFound);
  EXPECT_EQ(store_->load_tokens().error().kind(), Kind::NotFound);
  EXPECT_TRUE(store_->delete_cmk());
  EXPECT_TRUE(store_->delete_subscriber_cmk("p"));
  EXPECT_TRUE(store_->delete_subscriber_tokens("p"));
  EXPECT_TRUE(store_->delete_tokens());
}

TEST_P(SecureStoreContract, ValuesBeyondTheLimitAreRefusedAndTheEarlierValueStays) {
  // 38 characters of JSON around the tokens; "€" is one UTF-16 unit but three bytes of UTF-8.
  const std::string at_limit = repeat("€", 1280 - 38);
  ASSERT_TRUE(store_->store_tokens(at_limit, ""));
  EXPECT_EQ(store_->load_tokens()->access_token, at_limit);

  auto refused = store_->store_tokens(at_limit + "x", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Failed to store credential: Attribute 'password' is longer than platform limit of 2560 chars");
  EXPECT_EQ(store_->load_tokens()->access_token, at_limit);
}

TEST_P(SecureStoreContract, NamesBeyondTheLimitsFailEveryOperationAsStoreErrors) {
  const std::string long_profile = repeat("k", 513);  // "cmk-" makes the entry name 517 bytes
  const std::string user_text = "Failed to store credential: Attribute 'user' is longer than platform limit of 513 chars";
  EXPECT_EQ(store_->store_subscriber_cmk(long_profile, key_of(32, 0)).error().message(), user_text);
  EXPECT_EQ(store_->load_subscriber_cmk(long_profile).error().message(), user_text);
  EXPECT_EQ(store_->delete_subscriber_tokens(long_profile).error().message(), user_text);

  auto long_comment = store_->load_subscriber_tokens(repeat("p", 300));
  ASSERT_FALSE(long_comment);
  EXPECT_EQ(long_comment.error().kind(), Kind::StoreError);
  EXPECT_THAT(long_comment.error().message(), HasSubstr("Attribute 'comment'"));

  auto long_service = GetParam().open(repeat("s", 32767));
  EXPECT_EQ(long_service->load_cmk().error().message(),
            "Failed to store credential: Attribute 'target' is longer than platform limit of 32767 chars");
}

INSTANTIATE_TEST_SUITE_P(
    Stores, SecureStoreContract,
    ::testing::Values(StoreKind{"secret_service", [](std::string s) { return open_secure_store(std::move(s)); }, true},
                      StoreKind{"memory",
                                [](std::string s) { return std::make_unique<MemorySecureStore>(std::move(s)); },
                                false}),
    [](const auto& info) { return info.param.name; });

TEST(SecureStoreEncoding, EntriesHaveTheirFixedNamesAndTexts) {
  MemorySecureStore store("svc");
  ASSERT_TRUE(store.store_subscriber_cmk("K", std::vector<std::uint8_t>(32, 0xFF)));
  ASSERT_TRUE(store.store_tokens("a\"b", "r/é"));
  ASSERT_TRUE(store.store_cmk(std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(store.stored_value("cmk-K"), "//////////////////////////////////////////8=");
  EXPECT_EQ(store.stored_value("tokens"), R"({"access_token":"a\"b","refresh_token":"r/é"})");
  EXPECT_EQ(store.stored_value("cmk"), "AQID");
  EXPECT_EQ(store.entry_count(), 3u);
}

TEST(SecureStoreEncoding, DamagedValuesLoadAsRetrieveErrors) {
  struct Case {
    std::string entry;
    std::string stored;
    std::string message;  // prefix of the expected text
  } cases[] = {
      {"tokens", R"({"access_token":"a"})", "Failed to retrieve credential: Missing refresh_token"},
      {"tokens", R"({"access_token":1,"refresh_token":"r"})", "Failed to retrieve credential: Missing access_token"},
      {"tokens", R"({"refresh_token":"r"})", "Failed to retrieve credential: Missing access_token"},
      {"tokens", R"(["a","b"])", "Failed to retrieve credential: Missing access_token"},
      {"tokens", "secret-looking garbage", "Failed to retrieve credential: the stored token pair is not valid JSON"},
      {"tokens", "\xff\xfe", "Failed to retrieve credential: Password cannot be UTF-8 encoded"},
      {"cmk", "AQI", "Failed to retrieve credential: "},
      {"cmk", "AQJ=", "Failed to retrieve credential: "},
  };
  for (const Case& c : cases) {
    MemorySecureStore store;
    store.put_stored_value(c.entry, c.stored);
    std::optional<CredentialError> error;
    if (c.entry == "cmk") {
      auto key = store.load_cmk();
      ASSERT_FALSE(key) << c.stored;
      error = key.error();
    } else {
      auto pair = store.load_tokens();
      ASSERT_FALSE(pair) << c.stored;
      error = pair.error();
    }
    EXPECT_EQ(error->kind(), Kind::RetrieveError) << c.stored;
    EXPECT_THAT(error->message(), StartsWith(c.message)) << c.stored;
    EXPECT_THAT(error->message(), ::testing::Not(HasSubstr("garbage"))) << "stored text never shows in errors";
  }
  MemorySecureStore store;
  store.put_stored_value("tokens", R"({"refresh_token":"r","extra":[1],"access_token":"a"})");
  EXPECT_EQ(*store.load_tokens(), (TokenPair{"a", "r"})) << "other members are ignored";
}

TEST(SecureStoreLogging, LegacyEntriesLogTheirFixedLines) {
  MemorySecureStore store;
  LogCapture logs;
  ASSERT_TRUE(store.store_cmk(key_of(32, 0)));
  ASSERT_TRUE(store.store_tokens("a", "r"));
  ASSERT_TRUE(store.delete_cmk());
  ASSERT_TRUE(store.delete_tokens());
  ASSERT_TRUE(store.delete_tokens());  // missing now: still a success with its line
  ASSERT_TRUE(store.store_subscriber_cmk("p", key_of(32, 0)));
  ASSERT_TRUE(store.delete_subscriber_tokens("p"));
  ASSERT_FALSE(store.store_cmk(key_of(2000, 0)));  // 2668 characters of Base64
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

TEST(MemorySecureStore, FailsChosenOperationsAndCountsCalls) {
  MemorySecureStore store;
  store.fail(Op::StoreSubscriberTokens, CredentialError::store_error("injected"));
  auto failed = store.store_subscriber_tokens("p", "a", "r");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Failed to store credential: injected");
  EXPECT_EQ(store.entry_count(), 0u);
  EXPECT_TRUE(store.store_tokens("a", "r")) << "other operations are unaffected";

  store.fail(Op::LoadCmk, CredentialError::unsupported());
  ASSERT_TRUE(store.store_cmk(key_of(32, 0)));
  EXPECT_EQ(store.load_cmk().error().message(), "Platform not supported");
  store.clear_failure(Op::LoadCmk);
  EXPECT_TRUE(store.load_cmk());

  store.clear_failure(Op::StoreSubscriberTokens);
  EXPECT_TRUE(store.store_subscriber_tokens("p", "a", "r"));
  EXPECT_EQ(store.calls(Op::StoreSubscriberTokens), 2);
  EXPECT_EQ(store.calls(Op::LoadCmk), 2);
  EXPECT_EQ(store.calls(Op::DeleteTokens), 0);
}

TEST(CredentialErrorText, DisplayAndDebugForms) {
  struct Case {
    CredentialError error;
    std::string display, debug;
  } cases[] = {
      {CredentialError::store_error("x \"y\""), "Failed to store credential: x \"y\"", R"(StoreError("x \"y\""))"},
      {CredentialError::retrieve_error("z"), "Failed to retrieve credential: z", R"(RetrieveError("z"))"},
      {CredentialError::not_found(), "Credential not found", "NotFound"},
      {CredentialError::unsupported(), "Platform not supported", "Unsupported"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(c.error.debug_text(), c.debug);
  }
}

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
  MemorySecureStore store(keyring_service_name());
  ASSERT_TRUE(store.store_subscriber_cmk("K", key_of(32, 0)));
  ASSERT_TRUE(store.stored_value("cmk-K"));
}

// With `by_target_only`, looks items up by their "target" attribute alone, as
// another program would; otherwise stores items as the store itself does.
const SecretSchema* target_schema(bool by_target_only) {
  static const auto make = [](SecretSchemaFlags flags) {
    SecretSchema s{};
    s.name = "example.ormavel.Credential";
    s.flags = flags;
    s.attributes[0] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  };
  static const SecretSchema any = make(SECRET_SCHEMA_DONT_MATCH_NAME), own = make(SECRET_SCHEMA_NONE);
  return by_target_only ? &any : &own;
}

class SecretServiceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!secret_service_available()) GTEST_SKIP() << "no session bus; run through scripts/test";
  }
  const std::string service_ = "ormavel-test-" + core::uuid_v4();
};

TEST_F(SecretServiceStoreTest, ItemsCarryTheTargetNameAsAttribute) {
  auto store = open_secure_store(service_);
  ASSERT_TRUE(store->store_subscriber_cmk("K", std::vector<std::uint8_t>(32, 0xFF)));
  const std::string target = "cmk-K." + service_;
  gchar* text = secret_password_lookup_sync(target_schema(true), nullptr, nullptr, "target", target.c_str(), nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "//////////////////////////////////////////8=");
  secret_password_free(text);

  // A value that another program stored as bytes that are not text.
  const std::string legacy = "tokens." + service_;
  SecretValue* raw = secret_value_new("\xff\xfe\xfd", 3, "application/octet-stream");
  ASSERT_TRUE(secret_password_store_binary_sync(target_schema(false), SECRET_COLLECTION_DEFAULT, "raw", raw, nullptr,
                                                nullptr, "target", legacy.c_str(), nullptr));
  secret_value_unref(raw);
  EXPECT_EQ(store->load_tokens().error().message(), "Failed to retrieve credential: Password cannot be UTF-8 encoded");
}

TEST(SecretServiceStoreAbsent, SaysSoWhenNoSecretServiceAnswers) {
  if (std::getenv("ORMAVEL_TEST_NO_BUS_CHILD") != nullptr) {
    // In the child: the session bus address leads nowhere.
    auto store = open_secure_store("ormavel-test-absent");
    auto loaded = store->load_cmk();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), Kind::RetrieveError);
    EXPECT_THAT(loaded.error().message(),
                StartsWith("Failed to retrieve credential: Couldn't access platform secure storage: no Secret Service"));
    auto stored = store->store_cmk(key_of(32, 0));
    ASSERT_FALSE(stored);
    EXPECT_THAT(stored.error().message(),
                StartsWith("Failed to store credential: Couldn't access platform secure storage: "));
    EXPECT_THAT(store->delete_tokens().error().message(), HasSubstr("Couldn't access platform secure storage"));
    return;
  }
  // The bus connection is made once per process, so the check runs in a fresh one.
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const std::string command = std::string("env DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/ormavel-bus ") +
                              "ORMAVEL_TEST_NO_BUS_CHILD=1 '" + self +
                              "' --gtest_filter=SecretServiceStoreAbsent.SaysSoWhenNoSecretServiceAnswers 2>&1";
  FILE* child = ::popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, child)) > 0;) output.append(buffer, got);
  const int status = ::pclose(child);
  EXPECT_EQ(status, 0) << output;
  EXPECT_THAT(output, HasSubstr("[  PASSED  ] 1 test")) << output;
}

}  // namespace
}  // namespace ormavel::platform
