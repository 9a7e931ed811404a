#include "ormavel/platform/free_memory.h"

#include <malloc.h>

namespace ormavel::platform {

void release_free_memory() { ::malloc_trim(0); }

void hold_freed_memory_for_reuse() {
  // Fixed thresholds also end glibc's own growth of them, which follows the
  // largest block freed so far and so changes with the work done.
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace ormavel::platform
