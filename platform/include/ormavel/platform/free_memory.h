// Hands memory that the process freed but its allocator still holds back to
// the operating system. After a large piece of work whose buffers lived on
// many threads, the allocator's per-thread pools otherwise keep the freed
// buffers resident for the rest of a long-running process.
#pragma once

namespace ormavel::platform {

// Any thread; cheap when there is nothing to give back.
void release_free_memory();

}  // namespace ormavel::platform
