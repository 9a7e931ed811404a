#include "ormavel/core/crypto/key.h"

#include <algorithm>

#include <openssl/crypto.h>

namespace ormavel::core::crypto {

Key::Key() = default;

Key::Key(std::span<const std::uint8_t, kSize> bytes) { std::ranges::copy(bytes, bytes_.begin()); }

std::optional<Key> Key::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kSize) return std::nullopt;
  return Key(bytes.first<kSize>());
}

Key::Key(const Key& other) : bytes_(other.bytes_) {}

Key& Key::operator=(const Key& other) {
  bytes_ = other.bytes_;
  return *this;
}

Key::Key(Key&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }

Key& Key::operator=(Key&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    other.wipe();
  }
  return *this;
}

Key::~Key() { wipe(); }

bool Key::operator==(const Key& other) const {
  return CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), kSize) == 0;
}

void Key::wipe() noexcept { OPENSSL_cleanse(bytes_.data(), kSize); }

}  // namespace ormavel::core::crypto
