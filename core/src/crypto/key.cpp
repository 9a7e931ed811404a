/*
 * Holds a fixed-size secret whose bytes are wiped when the object is destroyed and when a move
 * takes them, so a moved-from key reads as zeros. Copies duplicate the bytes, and equality runs in
 * constant time.
 */
#include "ormavel/core/crypto/key.h"

#include <algorithm>

#include "ormavel/core/random.h"
#include "ormavel/core/secure_wipe.h"

namespace ormavel::core::crypto {

Key::Key() = default;

Key::Key(std::span<const std::uint8_t, kSize> bytes) { std::ranges::copy(bytes, bytes_.begin()); }

// Any length other than kSize gives nullopt rather than a truncated or padded key.
std::optional<Key> Key::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kSize) return std::nullopt;
  return Key(bytes.first<kSize>());
}

Key::Key(const Key& other) : bytes_(other.bytes_) {}

Key& Key::operator=(const Key& other) {
  bytes_ = other.bytes_;
  return *this;
}

// The source is wiped after its bytes are taken, so the secret is held in one place only.
Key::Key(Key&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }

Key& Key::operator=(Key&& other) noexcept {
  // A self-move is skipped, as wiping after copying would zero the key.
  if (this != &other) {
    bytes_ = other.bytes_;
    other.wipe();
  }
  return *this;
}

Key::~Key() { wipe(); }

bool Key::operator==(const Key& other) const {
  return constant_time_equal({reinterpret_cast<const char*>(bytes_.data()), kSize},
                             {reinterpret_cast<const char*>(other.bytes_.data()), kSize});
}

void Key::wipe() noexcept { secure_wipe(bytes_.data(), kSize); }

}  // namespace ormavel::core::crypto
