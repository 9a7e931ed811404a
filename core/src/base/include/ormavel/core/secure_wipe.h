// Overwriting secrets in memory so that the compiler cannot drop the stores.
#pragma once

#include <cstddef>

namespace ormavel::core {

// Sets `size` bytes at `data` to zero. Safe to call with size 0.
void secure_wipe(void* data, std::size_t size) noexcept;

}  // namespace ormavel::core
