#include "ormavel/core/crypto/seal.h"

#include <climits>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "ormavel/core/random.h"

namespace ormavel::core::crypto {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

constexpr std::size_t kKeySize = 32;

}  // namespace

std::expected<SealedChunk, CryptoError> seal_chunk(std::span<const std::uint8_t> key,
                                                   std::span<const std::uint8_t> encoded) {
  if (key.size() != kKeySize) return std::unexpected(CryptoError::KeyDerivation);
  if (encoded.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(CryptoError::Encryption);
  }
  SealedChunk sealed;
  random_bytes(sealed.nonce);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  sealed.ciphertext.resize(encoded.size() + kTagSize);
  int written = 0;
  int final_written = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(),
                                 sealed.nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), sealed.ciphertext.data(), &written, encoded.data(),
                        static_cast<int>(encoded.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), sealed.ciphertext.data() + written, &final_written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          sealed.ciphertext.data() + encoded.size()) != 1) {
    return std::unexpected(CryptoError::Encryption);
  }
  return sealed;
}

std::expected<std::vector<std::uint8_t>, CryptoError> open_chunk(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> ciphertext_and_tag) {
  if (key.size() != kKeySize) return std::unexpected(CryptoError::KeyDerivation);
  if (nonce.size() != kNonceSize || ciphertext_and_tag.size() < kTagSize ||
      ciphertext_and_tag.size() - kTagSize > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(CryptoError::Decryption);
  }
  const std::size_t length = ciphertext_and_tag.size() - kTagSize;
  std::vector<std::uint8_t> plain(length);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  int final_written = 0;
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) ==
                1 &&
            EVP_DecryptUpdate(ctx.get(), plain.data(), &written, ciphertext_and_tag.data(),
                              static_cast<int>(length)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                                const_cast<std::uint8_t*>(ciphertext_and_tag.data() + length)) ==
                1 &&
            EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &final_written) == 1;
  if (!ok) {
    // The plaintext of a body that failed to verify must not linger in memory.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected(CryptoError::Decryption);
  }
  return plain;
}

}  // namespace ormavel::core::crypto
