// HKDF over HMAC-SHA256 (RFC 5869). Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "ormavel/core/crypto/crypto_error.h"
#include "ormavel/core/crypto/key.h"

namespace ormavel::core::crypto {

// The pseudorandom key of the extract step, ready for expanding. Wiped on destruction.
struct HkdfPrk {
  Key key;
};

// An absent salt means 32 zero bytes.
HkdfPrk hkdf_extract(std::optional<std::span<const std::uint8_t>> salt,
                     std::span<const std::uint8_t> input_key_material);

inline constexpr std::size_t kHkdfMaxOutput = 255 * 32;

// Expands to `length` bytes with the concatenation of `info` as the info.
// Fails with KeyDerivation when `length` exceeds 8,160 bytes; 0 gives no bytes.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, CryptoError> hkdf_expand(
    const HkdfPrk& prk, std::initializer_list<std::span<const std::uint8_t>> info, std::size_t length);

}  // namespace ormavel::core::crypto
