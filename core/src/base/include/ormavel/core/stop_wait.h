// Condition waits that also end when a stop is requested.
//
// On Windows the standard stop-token waits hang: libstdc++ signals the end of a
// stop callback through its atomic-wait fallback, which loses wake-ups there, so
// removing the callback can block for good. There the wait instead checks the
// token between short slices on a plain condition wait; elsewhere it is the
// standard stop-token wait.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <stop_token>

namespace ormavel::core {

#if defined(_WIN32)
// How late a sleeper on Windows may notice a stop request.
inline constexpr std::chrono::milliseconds kStopSlice{20};
#endif

// Waits on `cv` (with `lock` held) until `done()` holds or `stop` is requested;
// returns done().
template <class Lock, class Done>
bool wait_or_stop(std::condition_variable_any& cv, Lock& lock, std::stop_token stop, Done done) {
#if defined(_WIN32)
  while (!done()) {
    if (stop.stop_requested()) return false;
    cv.wait_for(lock, kStopSlice);
  }
  return true;
#else
  return cv.wait(lock, std::move(stop), std::move(done));
#endif
}

// As wait_or_stop, and ends too once `timeout` has passed.
template <class Lock, class Rep, class Period, class Done>
bool wait_for_or_stop(std::condition_variable_any& cv, Lock& lock, std::stop_token stop,
                      std::chrono::duration<Rep, Period> timeout, Done done) {
#if defined(_WIN32)
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (stop.stop_requested()) return false;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return done();
    cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(left, kStopSlice));
  }
  return true;
#else
  return cv.wait_for(lock, std::move(stop), timeout, std::move(done));
#endif
}

}  // namespace ormavel::core
