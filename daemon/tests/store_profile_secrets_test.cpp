/*
 * Tests the profile-level wrappers over secret storage: master keys kept per profile or key id,
 * token pairs per profile, and the legacy entries without a profile. A missing entry loads as an
 * empty optional, while read failures and wrong-sized keys become errors that name the full entry
 * name "cmk-<id>".
 */
#include "store/profile_secrets.h"

#include <gtest/gtest.h>

#include "ormavel/core/encoding.h"
#include "store_test_support.h"

namespace ormavel::daemon::store {
namespace {

using platform::SecureStoreOperation;
using testing::MemorySecrets;

const std::string kProfile = "user-ea3fd43be1e57d62e163dae19fc740bd";

core::crypto::Key key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> raw{};
  raw.fill(fill);
  return core::crypto::Key(std::span<const std::uint8_t, 32>(raw));
}

TEST(ProfileSecrets, MasterKeysByProfileAndKeyId) {
  MemorySecrets store;
  auto none = load_subscriber_master_key(store, kProfile);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // A key id is used as the entry suffix just like a profile name.
  const std::string key_id = kProfile + "-key-0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(store_subscriber_master_key(store, key_id, key_of(7)));
  auto loaded = load_subscriber_master_key(store, key_id);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_TRUE(**loaded == key_of(7));

  // A 16-byte value is reported under the full entry name and left in place.
  store.put_stored_value("cmk-" + kProfile, core::base64_encode(std::string(16, 'x')));
  auto short_key = load_subscriber_master_key(store, kProfile);
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().message(),
            "Secure storage entry cmk-" + kProfile + " holds 16 bytes instead of a 32-byte key");
  // A wrong-sized key is reported but not deleted.
  EXPECT_TRUE(store.stored_value("cmk-" + kProfile));

  // Reads matching "cmk-" now fail, so the load reports the entry as unreadable with the store's
  // own text.
  store.memory().fail(SecureStoreOperation::Read, "cmk-", platform::CredentialError::retrieve_error("locked"));
  auto failed = load_subscriber_master_key(store, key_id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "Secure storage entry cmk-" + key_id + " is unreadable: Failed to retrieve credential: locked");

  store.memory().fail(SecureStoreOperation::Write, "cmk-", platform::CredentialError::store_error("full"));
  auto refused = store_subscriber_master_key(store, kProfile, key_of(1));
  ASSERT_FALSE(refused);
  // The store wrapper's error compares equal to the plain credential text.
  EXPECT_EQ(refused.error(), "Failed to store credential: full");
}

TEST(ProfileSecrets, TokensAndLegacyEntries) {
  MemorySecrets store;
  auto none = load_profile_tokens(store, kProfile);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // Deleting absent entries succeeds.
  EXPECT_TRUE(delete_profile_tokens(store, kProfile));
  EXPECT_TRUE(delete_legacy_tokens(store));

  ASSERT_TRUE(store.store_subscriber_tokens(kProfile, "a", "r"));
  auto tokens = load_profile_tokens(store, kProfile);
  ASSERT_TRUE(tokens && *tokens);
  EXPECT_EQ(**tokens, (TokenPair{"a", "r"}));

  // A legacy token pair without refresh_token becomes a Keyring error naming the "tokens" entry,
  // with a RetrieveError source that names the missing member.
  store.put_stored_value("tokens", R"({"access_token":"a"})");
  auto damaged = load_legacy_tokens(store);
  ASSERT_FALSE(damaged);
  const auto* keyring = damaged.error().get<StateError::Keyring>();
  ASSERT_NE(keyring, nullptr);
  EXPECT_EQ(keyring->entry, "tokens");
  EXPECT_EQ(keyring->source.kind(), platform::CredentialError::Kind::RetrieveError);
  EXPECT_NE(keyring->source.message().find("refresh_token"), std::string::npos);

  ASSERT_TRUE(store.store_cmk(key_of(3).bytes()));
  auto legacy = load_legacy_master_key(store);
  ASSERT_TRUE(legacy && *legacy);
  EXPECT_TRUE(**legacy == key_of(3));
  ASSERT_TRUE(delete_legacy_master_key(store));
  EXPECT_FALSE(store.stored_value("cmk"));
}

}  // namespace
}  // namespace ormavel::daemon::store
