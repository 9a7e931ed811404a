/*
 * Opens each CNG algorithm provider the first time it is requested and keeps the handle in a
 * function-local static for the rest of the process. That initialisation runs once even when
 * threads race. Failing to open a provider or to set GCM mode aborts, so no caller ever receives a
 * null handle.
 */
#include "cng.h"

#include <cstdio>
#include <cstdlib>

namespace ormavel::core::crypto::cng {
namespace {

// A provider that does not open means a broken system; nothing can go on.
BCRYPT_ALG_HANDLE open_or_abort(LPCWSTR algorithm, ULONG flags) {
  BCRYPT_ALG_HANDLE handle = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, flags))) {
    std::fputs("fatal: a CNG algorithm provider did not open\n", stderr);
    std::abort();
  }
  return handle;
}

}  // namespace

BCRYPT_ALG_HANDLE sha256() {
  static const BCRYPT_ALG_HANDLE handle = open_or_abort(BCRYPT_SHA256_ALGORITHM, 0);
  return handle;
}

BCRYPT_ALG_HANDLE hmac_sha256() {
  static const BCRYPT_ALG_HANDLE handle = open_or_abort(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  return handle;
}

BCRYPT_ALG_HANDLE aes_gcm() {
  static const BCRYPT_ALG_HANDLE handle = [] {
    BCRYPT_ALG_HANDLE aes = open_or_abort(BCRYPT_AES_ALGORITHM, 0);
    // A writable copy is needed because BCryptSetProperty takes a non-const buffer; sizeof
    // includes the terminating null.
    wchar_t mode[] = BCRYPT_CHAIN_MODE_GCM;
    if (!BCRYPT_SUCCESS(::BCryptSetProperty(aes, BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(mode),
                                            sizeof mode, 0))) {
      std::fputs("fatal: CNG refused the GCM chaining mode\n", stderr);
      std::abort();
    }
    return aes;
  }();
  return handle;
}

}  // namespace ormavel::core::crypto::cng
