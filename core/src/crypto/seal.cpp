/*
 * Seals and opens data chunks with AES-GCM under a 32-byte key, drawing a fresh random nonce for
 * each seal. The three seal forms differ only in where output lands: a separate SealedChunk, a
 * body laid out as nonce then ciphertext then tag, or that same layout built over plaintext
 * already placed after the nonce; all go through seal_to. Opening has a vector form, an in-place
 * form and a returning form, and the vector form clears its output on any failure.
 */
#include "ormavel/core/crypto/seal.h"

#include <climits>

#include "aes_gcm.h"
#include "ormavel/core/random.h"
#include "ormavel/core/secure_wipe.h"

namespace ormavel::core::crypto {
namespace {

constexpr std::size_t kKeySize = 32;

// Seals into caller-given memory: `nonce` receives the fresh nonce and
// `out` (encoded.size() + kTagSize bytes) the ciphertext and its tag.
std::expected<void, CryptoError> seal_to(std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> encoded,
                                         std::span<std::uint8_t, kNonceSize> nonce,
                                         std::span<std::uint8_t> out) {
  // A key of the wrong length is reported as KeyDerivation, which callers can tell apart from an
  // encryption failure.
  if (key.size() != kKeySize) return std::unexpected(CryptoError::KeyDerivation);
  // Plaintext longer than INT_MAX bytes is refused before any nonce is drawn.
  if (encoded.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(CryptoError::Encryption);
  }
  // A new random nonce on every call, so sealing the same bytes twice never gives the same output.
  random_bytes(nonce);
  return aes_gcm_seal(key, nonce, encoded, out);
}

}  // namespace

std::expected<SealedChunk, CryptoError> seal_chunk(std::span<const std::uint8_t> key,
                                                   std::span<const std::uint8_t> encoded) {
  SealedChunk sealed;
  // Room for the ciphertext plus its tag: 1000 plaintext bytes need 1000 + kTagSize.
  sealed.ciphertext.resize(encoded.size() + kTagSize);
  if (auto ok = seal_to(key, encoded, sealed.nonce, sealed.ciphertext); !ok) {
    return std::unexpected(ok.error());
  }
  return sealed;
}

std::expected<void, CryptoError> seal_chunk_into(std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> encoded,
                                                 std::vector<std::uint8_t>& body) {
  // Layout is nonce, ciphertext, tag; for 100 plaintext bytes the body is kNonceSize + 100 +
  // kTagSize bytes.
  body.resize(kNonceSize + encoded.size() + kTagSize);
  return seal_to(key, encoded, std::span<std::uint8_t, kNonceSize>(body.data(), kNonceSize),
                 std::span(body).subspan(kNonceSize));
}

std::expected<void, CryptoError> seal_chunk_in_place(std::span<const std::uint8_t> key,
                                                    std::span<std::uint8_t> body) {
  // The caller must already have placed the plaintext after kNonceSize bytes and left kTagSize
  // bytes free at the end; a body of exactly kNonceSize + kTagSize seals an empty plaintext.
  if (body.size() < kNonceSize + kTagSize) return std::unexpected(CryptoError::Encryption);
  const auto encoded = body.subspan(kNonceSize, body.size() - kNonceSize - kTagSize);
  // Input and output both start at offset kNonceSize, so the ciphertext overwrites the plaintext
  // and the tag lands in the reserved tail.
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
  // The same bounds as sealing: an exact nonce, at least a whole tag, and at most INT_MAX
  // ciphertext bytes.
  if (nonce.size() != kNonceSize || ciphertext_and_tag.size() < kTagSize ||
      ciphertext_and_tag.size() - kTagSize > static_cast<std::size_t>(INT_MAX)) {
    plain.clear();
    return std::unexpected(CryptoError::Decryption);
  }
  const std::size_t length = ciphertext_and_tag.size() - kTagSize;
  // Resized without clearing first: only bytes beyond the previous size get zeroed.
  plain.resize(length);
  auto ok = aes_gcm_open(key, nonce, ciphertext_and_tag, plain);
  if (!ok) {
    // The plaintext of a body that failed to verify must not linger in memory.
    secure_wipe(plain.data(), plain.size());
    // Cleared on every failure, so a failed open always leaves the vector empty.
    plain.clear();
    return std::unexpected(ok.error());
  }
  return {};
}

std::expected<void, CryptoError> open_chunk_in_place(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> nonce,
                                                     std::span<std::uint8_t> ciphertext_and_tag) {
  // The in-place form has no vector to clear; the cipher's own error is returned as it is.
  if (key.size() != kKeySize) return std::unexpected(CryptoError::KeyDerivation);
  if (nonce.size() != kNonceSize || ciphertext_and_tag.size() < kTagSize ||
      ciphertext_and_tag.size() - kTagSize > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(CryptoError::Decryption);
  }
  return aes_gcm_open_in_place(key, nonce, ciphertext_and_tag);
}

// Wraps open_chunk_into with a fresh vector, so the plaintext comes back by value.
std::expected<std::vector<std::uint8_t>, CryptoError> open_chunk(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> ciphertext_and_tag) {
  std::vector<std::uint8_t> plain;
  auto opened = open_chunk_into(key, nonce, ciphertext_and_tag, plain);
  if (!opened) return std::unexpected(opened.error());
  return plain;
}

}  // namespace ormavel::core::crypto
