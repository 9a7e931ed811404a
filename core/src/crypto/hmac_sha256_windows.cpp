// HMAC-SHA256 over CNG.
#include "hmac_sha256.h"

#include <climits>

#include "cng.h"

namespace ormavel::core::crypto {

struct HmacSha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  void close() {
    if (hash != nullptr) ::BCryptDestroyHash(hash);
    hash = nullptr;
  }
  ~State() { close(); }
};

HmacSha256::HmacSha256() : state_(std::make_unique<State>()), ok_(true) {}

HmacSha256::~HmacSha256() = default;

void HmacSha256::start(std::span<const std::uint8_t> key) {
  state_->close();
  if (!ok_ || key.size() > ULONG_MAX) {
    ok_ = false;
    return;
  }
  // HMAC pads its key with zero bytes, so an empty key and one zero byte are the
  // same key; CNG wants at least one byte.
  static constexpr std::uint8_t kNoKey = 0;
  const std::span<const std::uint8_t> secret = key.empty() ? std::span(&kNoKey, 1) : key;
  ok_ = BCRYPT_SUCCESS(::BCryptCreateHash(cng::hmac_sha256(), &state_->hash, nullptr, 0,
                                          const_cast<PUCHAR>(secret.data()),
                                          static_cast<ULONG>(secret.size()), 0));
}

void HmacSha256::update(std::span<const std::uint8_t> bytes) {
  while (ok_ && !bytes.empty()) {
    const ULONG count = bytes.size() > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(bytes.size());
    ok_ = BCRYPT_SUCCESS(::BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes.data()), count, 0));
    bytes = bytes.subspan(count);
  }
}

void HmacSha256::finish(std::span<std::uint8_t, 32> out) {
  ok_ = ok_ && BCRYPT_SUCCESS(::BCryptFinishHash(state_->hash, out.data(), static_cast<ULONG>(out.size()), 0));
  state_->close();
}

}  // namespace ormavel::core::crypto
