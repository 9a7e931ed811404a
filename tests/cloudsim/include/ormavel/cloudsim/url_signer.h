// Signed, expiring storage addresses: the query "expires={unix seconds}&
// signature={hex HMAC-SHA256 over method, path and expiry}" under a secret that
// is drawn at random for each signer, so no address outlives its simulator.
// Immutable after construction; safe to share between threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "ormavel/cloudsim/service_error.h"

struct evp_mac_ctx_st;

namespace ormavel::cloudsim {

class UrlSigner {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  UrlSigner();
  ~UrlSigner();
  UrlSigner(const UrlSigner&) = delete;
  UrlSigner& operator=(const UrlSigner&) = delete;

  // "{path}?expires={}&signature={}" for a request with `method` on `path`.
  std::string sign(std::string_view method, std::string_view path, WallTime expires) const;

  // Checks a request target ("{path}?{query}") against its signature and the
  // time `now`; returns the path. Fails with 403 "signature_invalid" for a
  // missing or wrong signature (another method, path or expiry) and 403
  // "url_expired" once `now` has reached the expiry.
  Result<std::string> verify(std::string_view method, std::string_view target, WallTime now) const;

 private:
  std::string mac(std::string_view method, std::string_view path, std::string_view expires) const;

  // HMAC-SHA256 keyed with the secret once; every signature starts from a copy.
  struct MacDeleter {
    void operator()(evp_mac_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_mac_ctx_st, MacDeleter> keyed_;
};

}  // namespace ormavel::cloudsim
