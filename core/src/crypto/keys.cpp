/*
 * Derives keys from a master key with HKDF-SHA256: an extract step with a fixed salt, then an
 * expand step whose info names the purpose. Chunk keys append the chunk digest to that info, so
 * each distinct digest gets its own key, while the legacy key uses the name alone. A separate salt
 * and info give a 16-byte key identifier in hex, and generate_key fills a fresh key from the
 * random source.
 */
#include "ormavel/core/crypto/keys.h"

#include <cstdlib>
#include <string_view>

#include "ormavel/core/crypto/hkdf.h"
#include "ormavel/core/encoding.h"
#include "ormavel/core/random.h"
#include "ormavel/core/secure_wipe.h"

namespace ormavel::core::crypto {
namespace {

std::span<const std::uint8_t> ascii(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

constexpr std::string_view kDataKeySalt = "quorin-basalt-mfk-w7x2";
constexpr std::string_view kChunkKeyInfo = "ormavel-chunk-key-v2";
constexpr std::string_view kLegacyDekInfo = "ormavel-dek-v1";
constexpr std::string_view kKeyIdSalt = "tevaris-pqz-ux-w9";
constexpr std::string_view kKeyIdInfo = "cmk-id";

Key expand_to_key(const HkdfPrk& prk, std::initializer_list<std::span<const std::uint8_t>> info) {
  auto bytes = hkdf_expand(prk, info, Key::kSize);
  // 32 bytes are far below the HKDF limit; a failure means the crypto library is broken.
  if (!bytes) std::abort();
  Key key(std::span<const std::uint8_t, Key::kSize>(bytes->data(), Key::kSize));
  // Only the returned Key keeps the bytes; the vector from hkdf_expand is wiped before it is
  // freed.
  secure_wipe(bytes->data(), bytes->size());
  return key;
}

}  // namespace

Key derive_chunk_key(const Key& master_key, std::span<const std::uint8_t> chunk_digest) {
  HkdfPrk prk = hkdf_extract(ascii(kDataKeySalt), master_key.bytes());
  return expand_to_key(prk, {ascii(kChunkKeyInfo), chunk_digest});
}

Key derive_legacy_dek(const Key& master_key) {
  HkdfPrk prk = hkdf_extract(ascii(kDataKeySalt), master_key.bytes());
  return expand_to_key(prk, {ascii(kLegacyDekInfo)});
}

std::string cmk_id(const Key& key) {
  HkdfPrk prk = hkdf_extract(ascii(kKeyIdSalt), key.bytes());
  // 16 bytes render as a 32-character hex id.
  auto id = hkdf_expand(prk, {ascii(kKeyIdInfo)}, 16);
  if (!id) std::abort();
  return to_hex(*id);
}

Key generate_key() {
  Key key;
  random_bytes(key.mutable_bytes());
  return key;
}

}  // namespace ormavel::core::crypto
