// HMAC-SHA256 over OpenSSL.
#include "hmac_sha256.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace ormavel::core::crypto {

// Owns the MAC context; everything else on the object reaches OpenSSL through it.
struct HmacSha256::State {
  EVP_MAC_CTX* ctx = nullptr;
  ~State() { EVP_MAC_CTX_free(ctx); }
};

HmacSha256::HmacSha256() : state_(std::make_unique<State>()) {
  // Fetched once: a fetch per key derivation takes the provider store's lock.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  state_->ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  // If the fetch or the allocation failed, ok_ starts false, and each later call short-circuits on
  // ok_ before touching the null context.
  ok_ = state_->ctx != nullptr;
}

HmacSha256::~HmacSha256() = default;

void HmacSha256::start(std::span<const std::uint8_t> key) {
  // A mutable array, because OSSL_PARAM_construct_utf8_string takes char*; the length 0 makes
  // OpenSSL measure the string itself.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  // A zero-length key still needs a valid pointer.
  static constexpr std::uint8_t kNoKey = 0;
  // Re-initialising the same context with each new key is what lets one object run many MACs in
  // turn.
  ok_ = ok_ && EVP_MAC_init(state_->ctx, key.empty() ? &kNoKey : key.data(), key.size(), params) == 1;
}

void HmacSha256::update(std::span<const std::uint8_t> bytes) {
  ok_ = ok_ && (bytes.empty() || EVP_MAC_update(state_->ctx, bytes.data(), bytes.size()) == 1);
}

void HmacSha256::finish(std::span<std::uint8_t, 32> out) {
  std::size_t written = 0;
  // A final that writes fewer than 32 bytes also counts as failure.
  ok_ = ok_ && EVP_MAC_final(state_->ctx, out.data(), &written, out.size()) == 1 && written == out.size();
}

}  // namespace ormavel::core::crypto
