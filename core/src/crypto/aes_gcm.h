// AES-256-GCM without associated data, 12-byte nonces and 16-byte tags; one
// backend per system. Callers check sizes: the key is 32 bytes, the nonce 12,
// and no length exceeds INT_MAX.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "ormavel/core/crypto/crypto_error.h"

namespace ormavel::core::crypto {

// Writes the ciphertext of `plain` and then its tag into `out` (plain.size() + 16
// bytes), which may begin where `plain` begins.
std::expected<void, CryptoError> aes_gcm_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                              std::span<const std::uint8_t> plain, std::span<std::uint8_t> out);

// Opens ciphertext followed by its tag into `plain` (the ciphertext's size);
// CryptoError::Decryption when the tag does not verify. `plain` then holds
// bytes the caller must wipe.
std::expected<void, CryptoError> aes_gcm_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                              std::span<const std::uint8_t> ciphertext_and_tag,
                                              std::span<std::uint8_t> plain);

// Opens ciphertext followed by its tag where it lies: on success the first
// ciphertext-size bytes hold the plaintext, which the caller must wipe.
// CryptoError::Decryption when the tag does not verify; the bytes are then
// as they were, so that another key may be tried on them.
std::expected<void, CryptoError> aes_gcm_open_in_place(std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> nonce,
                                                       std::span<std::uint8_t> ciphertext_and_tag);

}  // namespace ormavel::core::crypto
