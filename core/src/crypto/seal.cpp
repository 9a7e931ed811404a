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

// Fetched once, as a fetch per chunk would take the provider store's lock.
const EVP_CIPHER* aes_256_gcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

// Seals into caller-given memory: `nonce` receives the fresh nonce and
// `out` (encoded.size() + kTagSize bytes) the ciphertext and its tag.
std::expected<void, CryptoError> seal_to(std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> encoded,
                                         std::span<std::uint8_t, kNonceSize> nonce,
                                         std::span<std::uint8_t> out) {
  if (key.size() != kKeySize) return std::unexpected(CryptoError::KeyDerivation);
  if (encoded.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(CryptoError::Encryption);
  }
  random_bytes(nonce);
  // One context per thread, set up for the cipher once; each chunk only sets its key and nonce.
  thread_local const CipherCtx ctx = [] {
    CipherCtx made(EVP_CIPHER_CTX_new());
    if (made && EVP_EncryptInit_ex(made.get(), aes_256_gcm(), nullptr, nullptr, nullptr) != 1) made.reset();
    return made;
  }();
  int written = 0;
  int final_written = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &written, encoded.data(),
                        static_cast<int>(encoded.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &final_written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + encoded.size()) !=
          1) {
    return std::unexpected(CryptoError::Encryption);
  }
  return {};
}

}  // namespace

std::expected<SealedChunk, CryptoError> seal_chunk(std::span<const std::uint8_t> key,
                                                   std::span<const std::uint8_t> encoded) {
  SealedChunk sealed;
  sealed.ciphertext.resize(encoded.size() + kTagSize);
  if (auto ok = seal_to(key, encoded, sealed.nonce, sealed.ciphertext); !ok) {
    return std::unexpected(ok.error());
  }
  return sealed;
}

std::expected<void, CryptoError> seal_chunk_into(std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> encoded,
                                                 std::vector<std::uint8_t>& body) {
  body.resize(kNonceSize + encoded.size() + kTagSize);
  return seal_to(key, encoded, std::span<std::uint8_t, kNonceSize>(body.data(), kNonceSize),
                 std::span(body).subspan(kNonceSize));
}

std::expected<void, CryptoError> seal_chunk_in_place(std::span<const std::uint8_t> key,
                                                    std::span<std::uint8_t> body) {
  if (body.size() < kNonceSize + kTagSize) return std::unexpected(CryptoError::Encryption);
  const auto encoded = body.subspan(kNonceSize, body.size() - kNonceSize - kTagSize);
  return seal_to(key, encoded, std::span<std::uint8_t, kNonceSize>(body.data(), kNonceSize),
                 body.subspan(kNonceSize));
}

std::expected<void, CryptoError> open_chunk_into(std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> nonce,
                                                 std::span<const std::uint8_t> ciphertext_and_tag,
                                                 std::vector<std::uint8_t>& plain) {
  if (key.size() != kKeySize) {
    plain.clear();
    return std::unexpected(CryptoError::KeyDerivation);
  }
  if (nonce.size() != kNonceSize || ciphertext_and_tag.size() < kTagSize ||
      ciphertext_and_tag.size() - kTagSize > static_cast<std::size_t>(INT_MAX)) {
    plain.clear();
    return std::unexpected(CryptoError::Decryption);
  }
  const std::size_t length = ciphertext_and_tag.size() - kTagSize;
  // Resized without clearing first: only bytes beyond the previous size get zeroed.
  plain.resize(length);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  int final_written = 0;
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, key.data(), nonce.data()) ==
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
    plain.clear();
    return std::unexpected(CryptoError::Decryption);
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, CryptoError> open_chunk(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> ciphertext_and_tag) {
  std::vector<std::uint8_t> plain;
  auto opened = open_chunk_into(key, nonce, ciphertext_and_tag, plain);
  if (!opened) return std::unexpected(opened.error());
  return plain;
}

}  // namespace ormavel::core::crypto
