// AES-256-GCM over OpenSSL.
#include "aes_gcm.h"

#include <memory>

#include <openssl/evp.h>

#include "ormavel/core/crypto/seal.h"
#include "ormavel/core/secure_wipe.h"

namespace ormavel::core::crypto {
namespace {

// The deleter makes a context free itself on every return path.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Fetched once, as a fetch per chunk would take the provider store's lock.
const EVP_CIPHER* aes_256_gcm() {
  // A function-local static is initialised once even when threads race, and it is never freed. If
  // the fetch fails it stays null, and every init below then fails and reports an error.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

}  // namespace

std::expected<void, CryptoError> aes_gcm_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                              std::span<const std::uint8_t> plain, std::span<std::uint8_t> out) {
  // One context per thread, set up for the cipher once; each chunk only sets its key and nonce.
  thread_local const CipherCtx ctx = [] {
    CipherCtx made(EVP_CIPHER_CTX_new());
    // A failed setup leaves this thread's context null for good, and every later seal on the
    // thread reports Encryption.
    if (made && EVP_EncryptInit_ex(made.get(), aes_256_gcm(), nullptr, nullptr, nullptr) != 1) made.reset();
    return made;
  }();
  int written = 0;
  int final_written = 0;
  // Init with a null cipher keeps the cipher and only resets the key and nonce. The tag can be
  // read only after Final, and it goes right after the ciphertext, since GCM writes exactly as
  // many bytes as it reads.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &written, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &final_written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + plain.size()) != 1) {
    return std::unexpected(CryptoError::Encryption);
  }
  return {};
}

std::expected<void, CryptoError> aes_gcm_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                              std::span<const std::uint8_t> ciphertext_and_tag,
                                              std::span<std::uint8_t> plain) {
  // The last kTagSize bytes are the tag and everything before them is ciphertext.
  const std::size_t length = ciphertext_and_tag.size() - kTagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  int final_written = 0;
  // The tag must be set before Final, where GCM compares it. Update has already written unverified
  // plaintext into plain, so a failed check still leaves bytes there.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), plain.data(), &written, ciphertext_and_tag.data(), static_cast<int>(length)) ==
          1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                          const_cast<std::uint8_t*>(ciphertext_and_tag.data() + length)) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &final_written) == 1;
  if (!ok) return std::unexpected(CryptoError::Decryption);
  return {};
}

std::expected<void, CryptoError> aes_gcm_open_in_place(std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> nonce,
                                                       std::span<std::uint8_t> ciphertext_and_tag) {
  const std::size_t length = ciphertext_and_tag.size() - kTagSize;
  std::uint8_t* const data = ciphertext_and_tag.data();
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) {
    return std::unexpected(CryptoError::Decryption);
  }
  int written = 0;
  int final_written = 0;
  // The buffer is decrypted over itself; after a bad tag it holds unverified plaintext that has to
  // be turned back.
  const bool updated = EVP_DecryptUpdate(ctx.get(), data, &written, data, static_cast<int>(length)) == 1;
  if (updated && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, data + length) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), data + written, &final_written) == 1) {
    return {};
  }
  // The counter mode's key stream applied once more gives the ciphertext back.
  int restored = 0;
  // If either the decryption or this re-encryption failed, the bytes cannot be restored and are
  // wiped instead. The tag bytes are never touched.
  if (!updated || EVP_EncryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), data, &restored, data, static_cast<int>(length)) != 1) {
    secure_wipe(data, length);
  }
  return std::unexpected(CryptoError::Decryption);
}

}  // namespace ormavel::core::crypto
