#include "ormavel/platform/large_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace ormavel::platform {

void prefer_large_pages(const void* data, std::size_t size) {
  // Only whole 2 MiB ranges inside the buffer: the advice must not reach memory the buffer does not own.
  constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + kLargePage - 1) & ~(kLargePage - 1);
  const std::uintptr_t end = (start + size) & ~(kLargePage - 1);
  if (data == nullptr || end <= begin) return;
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace ormavel::platform
