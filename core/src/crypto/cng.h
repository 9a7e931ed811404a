// The CNG algorithm providers the Windows backends share: opened once per
// process (opening one costs far more than a hash) and never closed.
#pragma once

#include <windows.h>
#include <bcrypt.h>

namespace ormavel::core::crypto::cng {

BCRYPT_ALG_HANDLE sha256();
BCRYPT_ALG_HANDLE hmac_sha256();
// AES in GCM chaining mode.
BCRYPT_ALG_HANDLE aes_gcm();

}  // namespace ormavel::core::crypto::cng
