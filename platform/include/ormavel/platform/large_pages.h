// Asks the operating system to back a large buffer with large pages where it
// can. On these machines every first touch of a fresh small page is costly,
// so a buffer that is filled once per use saves most of that cost when its
// memory comes in large pages. Only advice: the buffer's contents and size
// do not change, and nothing is reported when the system declines.
#pragma once

#include <cstddef>

namespace ormavel::platform {

// Best before the buffer's pages are first touched. Any thread.
void prefer_large_pages(const void* data, std::size_t size);

}  // namespace ormavel::platform
