/*
 * Signs and checks storage addresses with HMAC-SHA256, keyed by a random secret made once per
 * UrlSigner, so an address verifies only with the instance that signed it. sign appends an expiry
 * in whole seconds since the epoch, plus a hex MAC over the method, path and expiry joined by
 * newlines. verify splits the target at '?' and recomputes that MAC over the received expiry text.
 * It compares the two in constant time and only then parses and checks the expiry. On success it
 * returns the bare path without the query.
 */
#include "ormavel/cloudsim/url_signer.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "ormavel/core/encoding.h"
#include "ormavel/core/random.h"

namespace ormavel::cloudsim {
namespace {

// Scans '&'-separated items for the first whose name before '=' equals key. Values come back raw,
// not percent-decoded, and an item with no '=' is skipped. Example: "expires=10&signature=ab" with
// key "signature" yields "ab".
std::optional<std::string_view> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    const auto eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == key) return item.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

ServiceError bad_signature() {
  return {403, "signature_invalid", "The storage address is not validly signed.", {}};
}

}  // namespace

UrlSigner::UrlSigner() {
  std::uint8_t secret[32];
  core::random_bytes(secret);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  keyed_.reset(EVP_MAC_CTX_new(hmac));
  EVP_MAC_free(hmac);  // the context holds its own reference
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  // A failed fetch or init aborts the process rather than leaving a signer that cannot sign; the
  // secret is then wiped from the stack.
  if (!keyed_ || EVP_MAC_init(keyed_.get(), secret, sizeof secret, params) != 1) std::abort();
  OPENSSL_cleanse(secret, sizeof secret);
}

UrlSigner::~UrlSigner() = default;

void UrlSigner::MacDeleter::operator()(evp_mac_ctx_st* ctx) const { EVP_MAC_CTX_free(ctx); }

std::string UrlSigner::mac(std::string_view method, std::string_view path,
                           std::string_view expires) const {
  const std::string message = fmt::format("{}\n{}\n{}", method, path, expires);
  // Each call feeds a duplicate of the keyed context, so the keyed original is never consumed and
  // can serve every message.
  const std::unique_ptr<evp_mac_ctx_st, MacDeleter> ctx(EVP_MAC_CTX_dup(keyed_.get()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  std::size_t length = 0;
  if (!ctx || EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      EVP_MAC_final(ctx.get(), digest, &length, sizeof digest) != 1) {
    std::abort();
  }
  return core::to_hex(std::span<const std::uint8_t>(digest, length));
}

std::string UrlSigner::sign(std::string_view method, std::string_view path,
                            WallTime expires) const {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count();
  const std::string expiry = std::to_string(seconds);
  return fmt::format("{}?expires={}&signature={}", path, expiry, mac(method, path, expiry));
}

Result<std::string> UrlSigner::verify(std::string_view method, std::string_view target,
                                      WallTime now) const {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::unexpected(bad_signature());
  const std::string_view path = target.substr(0, question);
  const std::string_view query = target.substr(question + 1);
  const auto expires = query_value(query, "expires");
  const auto signature = query_value(query, "signature");
  if (!expires || !signature) return std::unexpected(bad_signature());
  // The MAC covers the expires text exactly as received, so an altered or reformatted expiry
  // already fails here as a bad signature, before it is parsed.
  if (!core::constant_time_equal(*signature, mac(method, path, *expires))) {
    return std::unexpected(bad_signature());
  }
  std::int64_t seconds = 0;
  const auto [end, ec] =
      std::from_chars(expires->data(), expires->data() + expires->size(), seconds);
  // Trailing characters after the number are refused too; for example "10x" fails even though
  // from_chars reads 10.
  if (ec != std::errc{} || end != expires->data() + expires->size()) {
    return std::unexpected(bad_signature());
  }
  // The expiry is exclusive: at exactly the signed second the address has already expired and gets
  // url_expired rather than signature_invalid.
  if (now >= WallTime{std::chrono::seconds{seconds}}) {
    return std::unexpected(
        ServiceError{403, "url_expired", "The storage address has expired.", {}});
  }
  return std::string(path);
}

}  // namespace ormavel::cloudsim
