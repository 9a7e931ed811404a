#include "ormavel/platform/free_memory.h"

#include <malloc.h>

namespace ormavel::platform {

void release_free_memory() { ::malloc_trim(0); }

}  // namespace ormavel::platform
