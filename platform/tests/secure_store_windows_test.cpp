/*
 * Checks on Windows how the store lays credentials out in Credential Manager, reading and writing
 * records directly with CredReadW and CredWriteW. A stored secret appears as a generic credential
 * whose blob holds the secret's UTF-16 units with no terminating zero. Blobs that are not valid
 * UTF-16 come back as retrieve errors. A refusal by Windows of a long target under Wine becomes
 * the store's failure text.
 */
#include "ormavel/platform/secure_store.h"

#include <windows.h>
#include <wincred.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "ormavel/core/random.h"
#include "ormavel/core/wide_text.h"
#include "secure_store_testing.h"

namespace ormavel::platform {
namespace {

class CredentialManagerTest : public ::testing::Test {
 protected:
  // A per-test suffix keeps these records apart from those of other runs in the real store.
  const std::string unique_ = "ormavel-test-" + core::uuid_v4();
  std::unique_ptr<SecureStore> store_ = open_secure_store();
};

// Writes a generic credential with any blob, as another program could.
void write_raw(const std::string& target, std::vector<std::uint8_t> blob) {
  // `name` must outlive the CredWriteW call, because the record only points at its buffer.
  std::wstring name = core::utf16_from_utf8(target);
  CREDENTIALW record{};
  record.Type = CRED_TYPE_GENERIC;
  record.TargetName = name.data();
  record.CredentialBlobSize = static_cast<DWORD>(blob.size());
  record.CredentialBlob = blob.data();
  record.Persist = CRED_PERSIST_LOCAL_MACHINE;
  // An ASSERT here ends only this helper; the calling test continues.
  ASSERT_TRUE(::CredWriteW(&record, 0)) << ::GetLastError();
}

TEST_F(CredentialManagerTest, WritesAGenericCredentialWithTheSecretAsUtf16) {
  const Credential credential{"cmk-K." + unique_, "cmk-K", "Ormavel cmk-K"};
  const std::string key = "//////////////////////////////////////////8=";  // 32 bytes as Base64
  ASSERT_TRUE(store_->write(credential, key));

  CREDENTIALW* record = nullptr;
  ASSERT_TRUE(::CredReadW(core::utf16_from_utf8(credential.target).c_str(), CRED_TYPE_GENERIC, 0, &record));
  EXPECT_EQ(record->Type, static_cast<DWORD>(CRED_TYPE_GENERIC));
  // The store writes with enterprise persistence.
  EXPECT_EQ(record->Persist, static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
  EXPECT_EQ(record->Flags, 0u);
  EXPECT_EQ(record->AttributeCount, 0u);
  EXPECT_EQ(core::utf8_from_utf16(record->UserName).value_or(""), "cmk-K");
  EXPECT_EQ(core::utf8_from_utf16(record->Comment).value_or(""), "Ormavel cmk-K");
  ASSERT_EQ(record->CredentialBlobSize, 88u) << "44 UTF-16 units, no terminating zero";
  std::vector<std::uint8_t> expected;
  // Each ASCII character becomes one UTF-16 unit: its byte followed by a zero byte, low byte
  // first.
  for (char c : key) expected.insert(expected.end(), {static_cast<std::uint8_t>(c), 0});
  EXPECT_EQ(std::vector<std::uint8_t>(record->CredentialBlob, record->CredentialBlob + 88), expected);
  ::CredFree(record);

  ASSERT_TRUE(store_->write(credential, ""));
  // value_or("?") tells a failed read apart from an empty secret.
  EXPECT_EQ(store_->read(credential).value_or("?"), "") << "an empty secret is an empty blob";
  ASSERT_TRUE(store_->remove(credential));
  EXPECT_FALSE(::CredReadW(core::utf16_from_utf8(credential.target).c_str(), CRED_TYPE_GENERIC, 0, &record));
  // After removal the record is gone from Credential Manager itself, not only from the store's own
  // view.
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
}

TEST_F(CredentialManagerTest, BlobsThatAreNotUtf16TextAreRetrieveErrors) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> blob;
  } cases[] = {
      {"odd length", {'a', 0, 'b'}},
      {"lone surrogate", {'a', 0, 0x00, 0xd8}},
  };
  // Every case uses the same target, and each case removes it before the next one writes.
  for (const Case& c : cases) {
    const Credential credential{std::string("tokens.") + unique_, "tokens", ""};
    write_raw(credential.target, c.blob);
    EXPECT_EQ(store_->read(credential).error().message(),
              "Failed to retrieve credential: Password cannot be UTF-8 encoded")
        << c.name;
    ASSERT_TRUE(store_->remove(credential));
  }
}

TEST_F(CredentialManagerTest, WindowsErrorsBecomeTheStoreFailureText) {
  // Outside Wine no long target is refused, so there is no error to provoke.
  if (!credential_targets_are_short()) GTEST_SKIP() << "only Wine refuses a long target; nothing to provoke here";
  const Credential credential{std::string(300, 't') + "." + unique_, "u", ""};
  EXPECT_EQ(store_->write(credential, "s").error().message(),
            "Failed to store credential: Platform secure storage failure: Windows error code 1168");
  // The refused write left nothing to read, and removing a missing credential still succeeds.
  EXPECT_EQ(store_->read(credential).error(), CredentialError::not_found());
  EXPECT_TRUE(store_->remove(credential));
}

}  // namespace
}  // namespace ormavel::platform
