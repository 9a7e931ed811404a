#include "ormavel/core/crypto/hkdf.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "hmac_sha256.h"
#include "ormavel/core/secure_wipe.h"

namespace ormavel::core::crypto {

// HKDF is composed here from HMAC instead of taken from a library's HKDF, as
// OpenSSL's refuses an empty input key and an info longer than 1 KiB; the chunk
// digest in the info may come from outside at any length.
HkdfPrk hkdf_extract(std::optional<std::span<const std::uint8_t>> salt,
                     std::span<const std::uint8_t> input_key_material) {
  static constexpr std::array<std::uint8_t, 32> kZeroSalt{};
  HkdfPrk prk;
  HmacSha256 hmac;
  hmac.start(salt ? *salt : std::span<const std::uint8_t>(kZeroSalt));
  hmac.update(input_key_material);
  hmac.finish(prk.key.mutable_bytes());
  // HMAC over in-memory buffers fails only when the crypto library itself is broken.
  if (!hmac.ok()) std::abort();
  return prk;
}

std::expected<std::vector<std::uint8_t>, CryptoError> hkdf_expand(
    const HkdfPrk& prk, std::initializer_list<std::span<const std::uint8_t>> info,
    std::size_t length) {
  if (length > kHkdfMaxOutput) return std::unexpected(CryptoError::KeyDerivation);
  std::vector<std::uint8_t> out;
  out.reserve(length);
  std::array<std::uint8_t, 32> block{};
  HmacSha256 hmac;
  for (std::uint8_t counter = 1; hmac.ok() && out.size() < length; ++counter) {
    hmac.start(prk.key.bytes());
    if (counter > 1) hmac.update(block);
    for (auto piece : info) hmac.update(piece);
    hmac.update(std::span<const std::uint8_t>(&counter, 1));
    hmac.finish(block);
    const std::size_t take = std::min(block.size(), length - out.size());
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take));
  }
  secure_wipe(block.data(), block.size());
  if (!hmac.ok()) {
    secure_wipe(out.data(), out.size());
    return std::unexpected(CryptoError::KeyDerivation);
  }
  return out;
}

}  // namespace ormavel::core::crypto
