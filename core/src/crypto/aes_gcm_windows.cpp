// AES-256-GCM over CNG.
#include "aes_gcm.h"

#include "cng.h"
#include <algorithm>
#include <vector>

#include "ormavel/core/crypto/seal.h"
#include "ormavel/core/secure_wipe.h"

namespace ormavel::core::crypto {
namespace {

// A key object for one chunk's key; CNG allocates and frees its memory.
class KeyHandle {
 public:
  // On failure the handle stays null, and each caller checks for that and returns an error.
  explicit KeyHandle(std::span<const std::uint8_t> key) {
    if (!BCRYPT_SUCCESS(::BCryptGenerateSymmetricKey(cng::aes_gcm(), &handle_, nullptr, 0,
                                                     const_cast<PUCHAR>(key.data()),
                                                     static_cast<ULONG>(key.size()), 0))) {
      handle_ = nullptr;
    }
  }
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  // Only a key that was created is destroyed.
  ~KeyHandle() {
    if (handle_ != nullptr) ::BCryptDestroyKey(handle_);
  }
  BCRYPT_KEY_HANDLE get() const { return handle_; }

 private:
  BCRYPT_KEY_HANDLE handle_ = nullptr;
};

// Points CNG at the nonce and at the tag's place, which seal writes and open reads. No associated
// data is set.
BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO mode_info(std::span<const std::uint8_t> nonce, std::uint8_t* tag) {
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = const_cast<PUCHAR>(nonce.data());
  info.cbNonce = static_cast<ULONG>(nonce.size());
  info.pbTag = tag;
  info.cbTag = static_cast<ULONG>(kTagSize);
  return info;
}

// CNG wants a buffer even for no bytes.
PUCHAR some_buffer(const std::uint8_t* data) {
  // For an empty span data() may be null. This one byte gives a non-null address while the length
  // passed stays 0.
  static std::uint8_t none = 0;
  return data != nullptr ? const_cast<PUCHAR>(data) : &none;
}

}  // namespace

std::expected<void, CryptoError> aes_gcm_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                              std::span<const std::uint8_t> plain, std::span<std::uint8_t> out) {
  // A new key object is made for every call and destroyed on return.
  const KeyHandle handle(key);
  if (handle.get() == nullptr) return std::unexpected(CryptoError::Encryption);
  auto info = mode_info(nonce, out.data() + plain.size());
  ULONG written = 0;
  const auto size = static_cast<ULONG>(plain.size());
  // BCryptEncrypt writes the tag through info.pbTag into the 16 bytes after the ciphertext. GCM
  // does not pad, so written must equal the input size.
  if (!BCRYPT_SUCCESS(::BCryptEncrypt(handle.get(), some_buffer(plain.data()), size, &info, nullptr, 0,
                                      some_buffer(out.data()), size, &written, 0)) ||
      written != size) {
    return std::unexpected(CryptoError::Encryption);
  }
  return {};
}

std::expected<void, CryptoError> aes_gcm_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                              std::span<const std::uint8_t> ciphertext_and_tag,
                                              std::span<std::uint8_t> plain) {
  const std::size_t length = ciphertext_and_tag.size() - kTagSize;
  const KeyHandle handle(key);
  if (handle.get() == nullptr) return std::unexpected(CryptoError::Decryption);
  // The tag is only read; the cast is needed because the CNG struct holds a non-const pointer.
  auto info = mode_info(nonce, const_cast<std::uint8_t*>(ciphertext_and_tag.data() + length));
  ULONG written = 0;
  const auto size = static_cast<ULONG>(length);
  // BCryptDecrypt checks the tag itself and fails when it does not match.
  if (!BCRYPT_SUCCESS(::BCryptDecrypt(handle.get(), some_buffer(ciphertext_and_tag.data()), size, &info, nullptr, 0,
                                      some_buffer(plain.data()), size, &written, 0)) ||
      written != size) {
    return std::unexpected(CryptoError::Decryption);
  }
  return {};
}

std::expected<void, CryptoError> aes_gcm_open_in_place(std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> nonce,
                                                       std::span<std::uint8_t> ciphertext_and_tag) {
  // CNG does not say what a failed decryption leaves in its output, so the
  // plaintext goes to a scratch buffer and over the ciphertext only once it verified.
  std::vector<std::uint8_t> plain(ciphertext_and_tag.size() - kTagSize);
  // On failure the scratch copy is wiped and the ciphertext is untouched, so another key may be
  // tried on it.
  if (auto opened = aes_gcm_open(key, nonce, ciphertext_and_tag, plain); !opened) {
    secure_wipe(plain.data(), plain.size());
    return opened;
  }
  std::copy(plain.begin(), plain.end(), ciphertext_and_tag.begin());
  secure_wipe(plain.data(), plain.size());
  return {};
}

}  // namespace ormavel::core::crypto
