#include "ormavel/platform/free_memory.h"

#include <malloc.h>

namespace ormavel::platform {

void release_free_memory() { (void)::_heapmin(); }

// The process heap keeps and reuses freed blocks by itself.
void hold_freed_memory_for_reuse() {}

}  // namespace ormavel::platform
