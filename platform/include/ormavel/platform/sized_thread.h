// Running one piece of work on a new thread with a stack of a chosen size and
// waiting for it, for work that needs more stack than the main thread
// promises. Safe to call from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace ormavel::platform {

// Runs `work` on a new thread whose stack holds `stack_bytes` and returns once
// it has ended. Fails, without running `work`, when no such thread can be made;
// the error is the system's text.
std::expected<void, std::string> run_on_sized_thread(std::size_t stack_bytes, std::function<void()> work);

}  // namespace ormavel::platform
