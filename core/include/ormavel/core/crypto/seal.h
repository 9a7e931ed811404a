// AES-256-GCM sealing of encoded chunks with a random 96-bit nonce and no
// associated data. A sealed body is nonce ‖ ciphertext ‖ 16-byte tag.
// Stateless; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ormavel/core/crypto/crypto_error.h"

namespace ormavel::core::crypto {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

struct SealedChunk {
  std::vector<std::uint8_t> ciphertext;  // followed by its tag
  std::array<std::uint8_t, kNonceSize> nonce{};
};

// KeyDerivation when `key` is not 32 bytes; Encryption when the cipher refuses.
[[nodiscard]] std::expected<SealedChunk, CryptoError> seal_chunk(std::span<const std::uint8_t> key,
                                                                 std::span<const std::uint8_t> encoded);

// The sealed body nonce ‖ ciphertext ‖ tag written into `body`, which is
// resized to encoded.size() + 28 and keeps its capacity between calls (a
// worker reuses one buffer). Errors as seal_chunk.
std::expected<void, CryptoError> seal_chunk_into(std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> encoded,
                                                 std::vector<std::uint8_t>& body);

// Seals where the chunk lies: `body` is room for the nonce, the encoded chunk
// and room for the tag; the nonce and tag are written into their room and the
// chunk is encrypted in place, so `body` becomes the sealed body. Errors as
// seal_chunk, and Encryption when `body` is too short for a nonce and a tag.
std::expected<void, CryptoError> seal_chunk_in_place(std::span<const std::uint8_t> key,
                                                    std::span<std::uint8_t> body);

// KeyDerivation for a key of the wrong length; Decryption when the tag does not
// verify or the input is too short to hold one. Never returns partial plaintext.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, CryptoError> open_chunk(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> ciphertext_and_tag);

// The same into `plain`, which keeps its capacity between calls; on failure it
// is wiped and left empty.
std::expected<void, CryptoError> open_chunk_into(std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> nonce,
                                                 std::span<const std::uint8_t> ciphertext_and_tag,
                                                 std::vector<std::uint8_t>& plain);

// Opens the ciphertext and tag where they lie: on success the plaintext is
// the first ciphertext_and_tag.size() - kTagSize bytes. On failure (errors as
// open_chunk_into) the bytes are as they were, so another key may be tried.
std::expected<void, CryptoError> open_chunk_in_place(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> nonce,
                                                     std::span<std::uint8_t> ciphertext_and_tag);

}  // namespace ormavel::core::crypto
