/*
 * Runs one contract against every SecureStore: the platform's system store and MemorySecureStore,
 * each as one value of the parameterised SecureStoreContract. The tests write, read and remove
 * credentials that are found by target alone. They check that secrets and names past fixed length
 * limits are refused with the same messages by both stores, and that a refused write keeps the
 * earlier secret. Further tests drive MemorySecureStore's failure injection and call counters, and
 * pin the display and debug texts of each CredentialError kind.
 */
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ormavel/core/random.h"
#include "ormavel/platform/memory_secure_store.h"
#include "ormavel/platform/secure_store.h"
#include "secure_store_testing.h"

namespace ormavel::platform {
namespace {

using Op = SecureStoreOperation;

// The behaviour every store shares, run against the system's store (the
// Secret Service; Credential Manager on Windows) and the in-memory store alike.
struct StoreKind {
  // Used as the printed parameter and as the suffix of the instantiated test name.
  std::string name;
  // Builds a fresh store for each test.
  std::function<std::unique_ptr<SecureStore>()> open;
  // When this is set and no Secret Service answers, the test is skipped instead of failing.
  bool needs_secret_service;
};

// Lets gtest print the parameter by its name rather than as raw bytes.
void PrintTo(const StoreKind& k, std::ostream* os) { *os << k.name; }

class SecureStoreContract : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    if (GetParam().needs_secret_service && !secret_service_available()) {
      GTEST_SKIP() << "no session bus; run through scripts/test";
    }
    store_ = GetParam().open();
  }
  // A credential of this test alone: the real store outlives the test.
  Credential named(std::string_view name) const {
    // Target, user and comment, with the unique suffix only on the target.
    return {std::string(name) + "." + unique_, std::string(name), "Ormavel test " + std::string(name)};
  }
  const std::string unique_ = "ormavel-test-" + core::uuid_v4();
  std::unique_ptr<SecureStore> store_;
};

TEST_P(SecureStoreContract, CredentialsRoundTripOnTheirOwnByTarget) {
  const Credential first = named("first"), second = named("second");
  ASSERT_TRUE(store_->write(first, "secret one"));
  // Quotes, a backslash, a newline and a non-ASCII character round-trip untouched.
  ASSERT_TRUE(store_->write(second, "a\"\\\n€"));
  EXPECT_EQ(*store_->read(first), "secret one");
  EXPECT_EQ(*store_->read(second), "a\"\\\n€");

  ASSERT_TRUE(store_->write(first, "replaced"));
  EXPECT_EQ(*store_->read(first), "replaced") << "a write replaces";
  Credential relabelled = first;
  relabelled.user = "other";
  relabelled.comment = "other comment";
  // The user and comment differ, yet the read still finds the value, because lookup is by target
  // only.
  EXPECT_EQ(*store_->read(relabelled), "replaced") << "only the target finds a credential";

  ASSERT_TRUE(store_->remove(first));
  // After removal the read reports exactly not_found.
  EXPECT_EQ(store_->read(first).error(), CredentialError::not_found());
  EXPECT_EQ(*store_->read(second), "a\"\\\n€") << "deleting one credential leaves the others";
  ASSERT_TRUE(store_->remove(second));
}

TEST_P(SecureStoreContract, MissingCredentialsAreNotFoundAndDeleteQuietly) {
  EXPECT_EQ(store_->read(named("absent")).error().message(), "Credential not found");
  // Removing a credential that is not there counts as success.
  EXPECT_TRUE(store_->remove(named("absent")));
}

TEST_P(SecureStoreContract, SecretsBeyondTheLimitAreRefusedAndTheEarlierSecretStays) {
  // "€" is one UTF-16 unit but three bytes of UTF-8.
  const Credential credential = named("limit");
  // 1280 "€" is 1280 UTF-16 units but 3840 bytes of UTF-8, so a limit counted in UTF-8 bytes would
  // refuse it; here it is accepted whole.
  const std::string at_limit = repeat("€", 1280);
  ASSERT_TRUE(store_->write(credential, at_limit));
  EXPECT_EQ(*store_->read(credential), at_limit);

  struct Case {
    std::string secret;
    std::string message;
  } cases[] = {
      {at_limit + "x", "Failed to store credential: Attribute 'password' is longer than platform limit of 2560 chars"},
      {"bad\xff", "Failed to store credential: the value is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    auto refused = store_->write(credential, c.secret);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.message);
    // Each refused write leaves the secret at the limit in place.
    EXPECT_EQ(*store_->read(credential), at_limit);
  }
  ASSERT_TRUE(store_->remove(credential));
}

TEST_P(SecureStoreContract, NamesBeyondTheLimitsFailEveryOperationAsStoreErrors) {
  const Credential fits = named("fits");
  Credential long_user = fits, long_target = fits, long_comment = fits;
  // Each field is one past its limit: 514 over 513, 32768 over 32767 and 257 over 256.
  long_user.user = repeat("u", 514);
  long_target.target = repeat("t", 32768);
  long_comment.comment = repeat("c", 257);
  const std::string prefix = "Failed to store credential: Attribute ";
  struct Case {
    Credential credential;
    std::string message;
  } cases[] = {
      {long_user, prefix + "'user' is longer than platform limit of 513 chars"},
      {long_target, prefix + "'target' is longer than platform limit of 32767 chars"},
      {long_comment, prefix + "'comment' is longer than platform limit of 256 chars"},
  };
  for (const Case& c : cases) {
    // Read and remove fail too, and with the store-error text.
    EXPECT_EQ(store_->write(c.credential, "s").error().message(), c.message);
    EXPECT_EQ(store_->read(c.credential).error().message(), c.message);
    EXPECT_EQ(store_->remove(c.credential).error().message(), c.message);
  }
  if (GetParam().name == "credential_manager" && credential_targets_are_short()) GTEST_SKIP() << kWineShortTargets;
  // The target is built to be exactly 32767 long: (32767 - n - 1) letters, one dot, then the n
  // characters of unique_.
  Credential at_limits{repeat("t", 32767 - unique_.size() - 1) + "." + unique_, repeat("u", 513), repeat("c", 256)};
  auto written = store_->write(at_limits, "s");
  ASSERT_TRUE(written) << written.error().message();
  ASSERT_TRUE(store_->remove(at_limits));
}

// One system store per platform plus the memory store; the last lambda names each instance after
// its StoreKind.
INSTANTIATE_TEST_SUITE_P(Stores, SecureStoreContract,
                         ::testing::Values(
#ifdef _WIN32
                                           StoreKind{"credential_manager", [] { return open_secure_store(); }, false},
#else
                                           StoreKind{"secret_service", [] { return open_secure_store(); }, true},
#endif
                                           StoreKind{"memory", [] { return std::make_unique<MemorySecureStore>(); },
                                                     false}),
                         [](const auto& info) { return info.param.name; });

TEST(MemorySecureStore, FailsChosenOperationsOnChosenTargetsAndCountsCalls) {
  MemorySecureStore store;
  const Credential tokens{"tokens-p.svc", "tokens-p", ""}, key{"cmk-p.svc", "cmk-p", ""};
  // The injected failure hits only writes to targets starting with "tokens-".
  store.fail(Op::Write, "tokens-", CredentialError::store_error("injected"));
  auto failed = store.write(tokens, "s");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Failed to store credential: injected");
  // The failed write stored nothing.
  EXPECT_EQ(store.entry_count(), 0u);
  EXPECT_TRUE(store.write(key, "k")) << "other targets are unaffected";
  EXPECT_EQ(*store.read(key), "k");

  // An empty prefix matches every target, so every read now fails.
  store.fail(Op::Read, "", CredentialError::unsupported());
  EXPECT_EQ(store.read(key).error().message(), "Platform not supported");
  EXPECT_TRUE(store.remove(tokens)) << "other operations are unaffected";
  store.clear_failures();
  EXPECT_TRUE(store.read(key));
  EXPECT_TRUE(store.write(tokens, "s"));

  // The counts include failed calls: the refused write and the later one to "tokens-p.svc" make 2,
  // and with the write of key that is 3 in all.
  EXPECT_EQ(store.calls(Op::Write, "tokens-"), 2);
  EXPECT_EQ(store.calls(Op::Write), 3);
  // Three reads of "cmk-p.svc": the one after the write, the one that met the injected failure and
  // the one after clearing.
  EXPECT_EQ(store.calls(Op::Read, "cmk-"), 3);
  // The only remove went to "tokens-p.svc".
  EXPECT_EQ(store.calls(Op::Delete, "cmk-"), 0);
  EXPECT_EQ(store.stored_secret("tokens-p.svc"), "s");
  // Puts a value straight into the store, so a read meets bytes that are not UTF-8.
  store.put_stored_secret("raw.svc", "\xff");
  EXPECT_EQ(store.read({"raw.svc", "raw", ""}).error().message(),
            "Failed to retrieve credential: Password cannot be UTF-8 encoded");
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

}  // namespace
}  // namespace ormavel::platform
