#include "ormavel/platform/large_pages.h"

namespace ormavel::platform {

// Large pages on Windows need a privilege the program does not hold; small pages stay.
void prefer_large_pages(const void*, std::size_t) {}

}  // namespace ormavel::platform
