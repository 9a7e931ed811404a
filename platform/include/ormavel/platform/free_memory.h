// How the process's allocator keeps memory that the program has freed.
#pragma once

namespace ormavel::platform {

// Hands memory that the process freed but its allocator still holds back to
// the operating system. After a large piece of work whose buffers lived on
// many threads, the allocator's per-thread pools otherwise keep the freed
// buffers resident for the rest of a long-running process. Any thread; cheap
// when there is nothing to give back.
void release_free_memory();

// Lets the allocator keep what one run of work frees for the next, within a
// bound: a heap keeps up to 64 MiB free at its end (past that, it gives back
// what lies free there), and a block of 4 MiB or more that no free memory
// holds is mapped on its own and goes back when freed. A fresh page costs a
// fault on its first touch, which on small virtual machines costs more than
// the work that fills it. Call once at start, before threads allocate;
// nothing where the allocator does not take it.
void hold_freed_memory_for_reuse();

}  // namespace ormavel::platform
