// HMAC-SHA256 for the HKDF steps; one backend per system.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace ormavel::core::crypto {

// One MAC at a time: start(key), update(...)..., finish(out), and again.
// A failure anywhere turns ok() false for good. Not safe to share between threads.
class HmacSha256 {
 public:
  HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;
  ~HmacSha256();

  // An empty key is allowed.
  void start(std::span<const std::uint8_t> key);
  void update(std::span<const std::uint8_t> bytes);
  void finish(std::span<std::uint8_t, 32> out);
  bool ok() const { return ok_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool ok_ = false;
};

}  // namespace ormavel::core::crypto
