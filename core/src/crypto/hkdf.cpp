#include "ormavel/core/crypto/hkdf.h"

#include <array>
#include <cstdlib>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace ormavel::core::crypto {
namespace {

// One HKDF step through OpenSSL's KDF. Returns false when OpenSSL refuses.
bool run_hkdf(int mode, std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
              std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return false;
  char digest[] = "SHA256";
  std::array<OSSL_PARAM, 6> params;
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size());
  if (mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  } else if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params.data()) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

}  // namespace

HkdfPrk hkdf_extract(std::optional<std::span<const std::uint8_t>> salt,
                     std::span<const std::uint8_t> input_key_material) {
  static constexpr std::array<std::uint8_t, 32> kZeroSalt{};
  HkdfPrk prk;
  // OpenSSL treats an empty salt as HashLen zeros too, but say it explicitly.
  std::span<const std::uint8_t> used = salt ? *salt : std::span<const std::uint8_t>(kZeroSalt);
  if (!run_hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, input_key_material, used, {},
                prk.key.mutable_bytes())) {
    // HMAC-SHA256 over in-memory buffers fails only when OpenSSL is broken.
    std::abort();
  }
  return prk;
}

std::expected<std::vector<std::uint8_t>, CryptoError> hkdf_expand(
    const HkdfPrk& prk, std::initializer_list<std::span<const std::uint8_t>> info,
    std::size_t length) {
  if (length > kHkdfMaxOutput) return std::unexpected(CryptoError::KeyDerivation);
  std::vector<std::uint8_t> out(length);
  if (length == 0) return out;
  std::vector<std::uint8_t> joined;
  for (auto piece : info) joined.insert(joined.end(), piece.begin(), piece.end());
  bool ok = run_hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk.key.bytes(), {}, joined, out);
  OPENSSL_cleanse(joined.data(), joined.size());
  if (!ok) return std::unexpected(CryptoError::KeyDerivation);
  return out;
}

}  // namespace ormavel::core::crypto
