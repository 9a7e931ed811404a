#include "ormavel/core/crypto/hkdf.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace ormavel::core::crypto {
namespace {

// HKDF is composed here from OpenSSL's HMAC instead of taken from its HKDF
// KDF, which refuses an empty input key and an info longer than 1 KiB; the
// chunk digest in the info may come from outside at any length.
class HmacSha256 {
 public:
  HmacSha256() {
    // Fetched once: a fetch per key derivation takes the provider store's lock.
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    ctx_ = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    ok_ = ctx_ != nullptr;
  }
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;
  ~HmacSha256() { EVP_MAC_CTX_free(ctx_); }

  void start(std::span<const std::uint8_t> key) {
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    // A zero-length key still needs a valid pointer.
    static constexpr std::uint8_t kNoKey = 0;
    ok_ = ok_ && EVP_MAC_init(ctx_, key.empty() ? &kNoKey : key.data(), key.size(), params) == 1;
  }
  void update(std::span<const std::uint8_t> bytes) {
    ok_ = ok_ && (bytes.empty() || EVP_MAC_update(ctx_, bytes.data(), bytes.size()) == 1);
  }
  void finish(std::span<std::uint8_t, 32> out) {
    std::size_t written = 0;
    ok_ = ok_ && EVP_MAC_final(ctx_, out.data(), &written, out.size()) == 1 && written == out.size();
  }
  bool ok() const { return ok_; }

 private:
  EVP_MAC_CTX* ctx_ = nullptr;
  bool ok_ = false;
};

}  // namespace

HkdfPrk hkdf_extract(std::optional<std::span<const std::uint8_t>> salt,
                     std::span<const std::uint8_t> input_key_material) {
  static constexpr std::array<std::uint8_t, 32> kZeroSalt{};
  HkdfPrk prk;
  HmacSha256 hmac;
  hmac.start(salt ? *salt : std::span<const std::uint8_t>(kZeroSalt));
  hmac.update(input_key_material);
  hmac.finish(prk.key.mutable_bytes());
  // HMAC over in-memory buffers fails only when OpenSSL itself is broken.
  if (!hmac.ok()) std::abort();
  return prk;
}

std::expected<std::vector<std::uint8_t>, CryptoError> hkdf_expand(
    const HkdfPrk& prk, std::initializer_list<std::span<const std::uint8_t>> info,
    std::size_t length) {
  if (length > kHkdfMaxOutput) return std::unexpected(CryptoError::KeyDerivation);
  std::vector<std::uint8_t> out;
  out.reserve(length);
  std::array<std::uint8_t, 32> block{};
  HmacSha256 hmac;
  for (std::uint8_t counter = 1; hmac.ok() && out.size() < length; ++counter) {
    hmac.start(prk.key.bytes());
    if (counter > 1) hmac.update(block);
    for (auto piece : info) hmac.update(piece);
    hmac.update(std::span<const std::uint8_t>(&counter, 1));
    hmac.finish(block);
    const std::size_t take = std::min(block.size(), length - out.size());
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take));
  }
  OPENSSL_cleanse(block.data(), block.size());
  if (!hmac.ok()) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(CryptoError::KeyDerivation);
  }
  return out;
}

}  // namespace ormavel::core::crypto
