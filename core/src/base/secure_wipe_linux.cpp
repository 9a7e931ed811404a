/*
 * Wipes size bytes at data with OPENSSL_cleanse; zero size skips the call.
 */
#include "ormavel/core/secure_wipe.h"

#include <openssl/crypto.h>

namespace ormavel::core {

void secure_wipe(void* data, std::size_t size) noexcept {
  if (size != 0) OPENSSL_cleanse(data, size);
}

}  // namespace ormavel::core
