/*
 * Adds text and hex entry points over the byte-span SHA-256 that each system backend supplies:
 * text is viewed as its raw bytes without copying, and the hex forms pass the digest through
 * to_hex.
 */
#include "ormavel/core/crypto/digest.h"

#include "ormavel/core/encoding.h"

namespace ormavel::core::crypto {
namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Digest sha256_digest(std::string_view bytes) { return sha256_digest(as_bytes(bytes)); }

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return to_hex(sha256_digest(bytes)); }

std::string sha256_hex(std::string_view bytes) { return sha256_hex(as_bytes(bytes)); }

}  // namespace ormavel::core::crypto
