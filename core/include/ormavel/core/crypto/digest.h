// SHA-256 digests and their lowercase hex form. Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace ormavel::core::crypto {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256_digest(std::span<const std::uint8_t> bytes);
Digest sha256_digest(std::string_view bytes);

// 64 lowercase hex digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// An incremental SHA-256 for callers that hash a stream. One owner at a time.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(std::span<const std::uint8_t> bytes);
  // The digest of what was given so far; the stream goes on.
  Digest so_far() const;
  // Returns the digest and starts over with empty input.
  Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ormavel::core::crypto
