/*
 * The Linux side of random bytes and comparison, both through OpenSSL.
 */
#include "ormavel/core/random.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace ormavel::core {

void random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  // RAND_bytes signals success only with 1; any other result aborts.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    std::fputs("fatal: the random generator failed\n", stderr);
    std::abort();
  }
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // A length difference returns at once; only the content comparison runs in constant time.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace ormavel::core
