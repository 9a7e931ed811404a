#include "ormavel/platform/free_memory.h"

#include <malloc.h>

namespace ormavel::platform {

void release_free_memory() { (void)::_heapmin(); }

}  // namespace ormavel::platform
