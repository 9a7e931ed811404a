// How many processors the process may run on, for sizing pools of threads.
#pragma once

#include <cstddef>

namespace ormavel::platform {

// The processors in the calling thread's affinity mask (on Windows the
// process's, up to 64), so that a process held to some cores by its starter
// or its container sizes its pools to them; at least 1. Any thread.
std::size_t usable_cores();

}  // namespace ormavel::platform
