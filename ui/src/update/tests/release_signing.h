// A release signing key made for the test, and manifests signed with it.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "ormavel/core/encoding.h"
#include "update/release_manifest.h"

namespace update_testing {

// This scheme tag opens every message signed here; settings_for puts the same tag into the
// settings, so signatures made with this key verify.
inline constexpr const char* kTag = "ormavel-update-v1";

class SigningKey {
 public:
  // Makes a new Ed25519 key pair for each instance through OpenSSL. Any failure aborts the test
  // process instead of returning an error.
  SigningKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key_) != 1) std::abort();
    EVP_PKEY_CTX_free(ctx);
  }
  ~SigningKey() { EVP_PKEY_free(key_); }
  // The object owns key_ and the destructor frees it, so copying is deleted to keep one owner.
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // Reads the raw 32-byte public key and returns it as 64 hex characters, the form public_key_hex
  // holds.
  std::string public_hex() const {
    std::uint8_t raw[32];
    std::size_t length = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key_, raw, &length) != 1) std::abort();
    return ormavel::core::to_hex(std::span<const std::uint8_t>(raw, length));
  }
  // Passing no digest to EVP_DigestSignInit gives one-shot Ed25519 over the whole message with no
  // pre-hash, the plain form ed25519_verify checks. The 64-byte result becomes 128 hex characters.
  std::string sign_hex(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::uint8_t signature[64];
    std::size_t length = sizeof signature;
    if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_) != 1 ||
        EVP_DigestSign(ctx, signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
      std::abort();
    }
    EVP_MD_CTX_free(ctx);
    return ormavel::core::to_hex(std::span<const std::uint8_t>(signature, length));
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

inline ormavel::ui::update::ReleaseSettings settings_for(const SigningKey& key) {
  ormavel::ui::update::ReleaseSettings settings;
  settings.public_key_hex = key.public_hex();
  settings.builtin_base_url = "https://downloads.ormavel.example/desktop/releases/latest/download";
  // The trusted list names the built-in base's host and its parent domain, so subdomains of either
  // are accepted as asset hosts.
  settings.trusted_hosts = {"downloads.ormavel.example", "ormavel.example"};
  settings.scheme_tag = kTag;
  return settings;
}

// A release whose signature is made over its own fields.
inline ormavel::ui::update::PlatformRelease signed_release(const SigningKey& key, std::string version,
                                                           std::string sha256, std::uint64_t size,
                                                           std::string url) {
  // The signature starts empty and is filled in afterwards; that is possible because
  // signed_release_message leaves the signature out. The platform is fixed to the kPlatformKey
  // value.
  ormavel::ui::update::PlatformRelease release{std::move(version), "windows-x86_64", std::move(url),
                                               std::move(sha256), "", size};
  release.signature = key.sign_hex(ormavel::ui::update::signed_release_message(release, kTag));
  return release;
}

// The manifest text of one release (and any extra text inside the entry object).
inline std::string manifest_json(const ormavel::ui::update::PlatformRelease& release,
                                 std::string_view extra_entry_keys = "") {
  // Doubled braces are literal braces in fmt. extra_entry_keys is placed just before the entry
  // object closes, so ',"notes":"x"' adds a fifth key to the entry. Values are inserted without
  // JSON escaping, so they must not contain quotes.
  return fmt::format(R"({{"version":"{}","platforms":{{"{}":{{"url":"{}","sha256":"{}","size":{},"signature":"{}"{}}}}}}})",
                     release.version, release.platform, release.url, release.sha256, release.size,
                     release.signature, extra_entry_keys);
}

}  // namespace update_testing
