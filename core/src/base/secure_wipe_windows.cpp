/*
 * Zeroes size bytes at data with SecureZeroMemory; zero size skips the call.
 */
#include "ormavel/core/secure_wipe.h"

#include <windows.h>

namespace ormavel::core {

void secure_wipe(void* data, std::size_t size) noexcept {
  if (size != 0) ::SecureZeroMemory(data, size);
}

}  // namespace ormavel::core
