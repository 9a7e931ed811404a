// SHA-256 over OpenSSL.
#include "ormavel/core/crypto/digest.h"

#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace ormavel::core::crypto {
namespace {

// Fetched once: a fetch per digest takes the provider store's lock, which
// parallel transfer workers would otherwise all queue on.
const EVP_MD* sha256_md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

Digest sha256_digest(std::span<const std::uint8_t> bytes) {
  Digest out;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), nullptr, sha256_md(), nullptr) != 1) std::abort();
  return out;
}

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  // Only allocation can fail here, and then nothing can go on.
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, sha256_md(), nullptr) != 1) {
    std::abort();
  }
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

Digest Sha256::so_far() const {
  Digest out;
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, state_->ctx) != 1 ||
      EVP_DigestFinal_ex(copy, out.data(), nullptr) != 1) {
    std::abort();
  }
  EVP_MD_CTX_free(copy);
  return out;
}

Digest Sha256::finish() {
  Digest out;
  EVP_DigestFinal_ex(state_->ctx, out.data(), nullptr);
  EVP_DigestInit_ex(state_->ctx, sha256_md(), nullptr);
  return out;
}

}  // namespace ormavel::core::crypto
