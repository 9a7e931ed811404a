// A 32-byte secret (client master key, data key) that overwrites itself with
// zeros whenever it is destroyed or moved from. Not thread-safe; a value type.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace ormavel::core::crypto {

class Key {
 public:
  static constexpr std::size_t kSize = 32;

  Key();  // all zeros
  explicit Key(std::span<const std::uint8_t, kSize> bytes);
  // Nothing when `bytes` is not exactly 32 bytes long.
  static std::optional<Key> from_bytes(std::span<const std::uint8_t> bytes);

  Key(const Key& other);
  Key& operator=(const Key& other);
  // The source is wiped: a moved-from key holds zeros.
  Key(Key&& other) noexcept;
  Key& operator=(Key&& other) noexcept;
  ~Key();

  std::span<const std::uint8_t, kSize> bytes() const { return bytes_; }
  std::span<std::uint8_t, kSize> mutable_bytes() { return bytes_; }

  // Constant time.
  bool operator==(const Key& other) const;

 private:
  void wipe() noexcept;
  std::array<std::uint8_t, kSize> bytes_{};
};

}  // namespace ormavel::core::crypto
