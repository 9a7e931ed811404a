#include "ormavel/core/random.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include <windows.h>
#include <bcrypt.h>

namespace ormavel::core {

void random_bytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ULONG count = out.size() > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(out.size());
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out.data(), count, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      std::fputs("fatal: the random generator failed\n", stderr);
      std::abort();
    }
    out = out.subspan(count);
  }
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Windows offers no constant-time comparison; the volatile sum keeps the
  // compiler from stopping at the first difference.
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

}  // namespace ormavel::core
