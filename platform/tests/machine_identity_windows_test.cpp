/*
 * Checks on Windows that read_machine_guid returns a lower-case GUID. When the runner has planted
 * a known GUID in the environment, it also checks that SHA-256 of the fingerprint prefix joined
 * with that GUID gives the expected vector. A separate test checks that computer_host_name returns
 * a name with no domain part.
 */
#include "ormavel/platform/machine_identity.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

#include "ormavel/core/encoding.h"

namespace ormavel::platform {
namespace {

// The sign-in fingerprint of a machine: SHA-256 of this prefix, "|" and the GUID.
constexpr std::string_view kFingerprintPrefix = "brekons-quadsmith-x7w4|";
const std::string kGuid = "6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
const std::string kGuidFingerprint = "2c9bbda21c72c804007ceaf5c526f046057f35f53119cb4b193c6cb4a209dffc";

// Hashes through the BCrypt API. Each step runs only if the one before succeeded, and every handle
// that was opened is released either way. A failure fails the test, though a string is still
// returned.
std::string sha256_hex(std::string_view text) {
  std::uint8_t digest[32] = {};
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  // BCryptHashData takes a non-const pointer, hence the const_cast; the input is only read.
  auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(text.data()));
  const bool done = BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
                    BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0)) &&
                    BCRYPT_SUCCESS(::BCryptHashData(hash, data, static_cast<ULONG>(text.size()), 0)) &&
                    BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest, sizeof digest, 0));
  if (hash != nullptr) ::BCryptDestroyHash(hash);
  if (algorithm != nullptr) ::BCryptCloseAlgorithmProvider(algorithm, 0);
  EXPECT_TRUE(done);
  return core::to_hex(digest);
}

TEST(MachineIdentity, GuidComesFromTheRegistryAndGivesTheSignInFingerprint) {
  auto guid = read_machine_guid();
  ASSERT_TRUE(guid) << guid.error().message();
  EXPECT_TRUE(std::regex_match(*guid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << *guid;
  // The test runner plants the GUID of the fingerprint vector in its throwaway prefix.
  const char* planted = std::getenv("ORMAVEL_WINE_MACHINE_GUID");
  // Without a planted GUID, only the format check above applies.
  if (planted == nullptr) GTEST_SKIP() << "no planted machine GUID: the fingerprint vector needs scripts/run-under-wine";
  ASSERT_EQ(*guid, planted);
  // Matching both the planted value and kGuid ties the fixed fingerprint to this exact GUID.
  ASSERT_EQ(*guid, kGuid);
  EXPECT_EQ(sha256_hex(std::string(kFingerprintPrefix) + *guid), kGuidFingerprint);
}

TEST(MachineIdentity, HostNameIsThatOfTheSystem) {
  auto name = computer_host_name();
  ASSERT_TRUE(name) << name.error();
  EXPECT_FALSE(name->empty());
  // No dot may appear, so only the bare host name is returned.
  EXPECT_EQ(name->find('.'), std::string::npos) << "the host name without its domain";
}

}  // namespace
}  // namespace ormavel::platform
