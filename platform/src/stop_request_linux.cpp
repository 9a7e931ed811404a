/*
 * Lets the program wait for SIGINT or SIGTERM synchronously: hold_stop_requests blocks both
 * signals in the calling thread, and wait_for_stop_request then takes one with sigwait. The hold
 * must come first, before other threads start.
 */
#include "ormavel/platform/stop_request.h"

#include <pthread.h>

#include <csignal>

namespace ormavel::platform {
namespace {

sigset_t stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

std::expected<void, core::IoError> hold_stop_requests() {
  // Threads inherit the mask, so only sigwait ever sees the signals.
  const sigset_t signals = stop_signals();
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &signals, nullptr); rc != 0) {
    return std::unexpected(core::IoError::from_os(rc));
  }
  return {};
}

void wait_for_stop_request() {
  const sigset_t signals = stop_signals();
  int received = 0;
  // sigwait returns an error number on failure, and the loop retries until a signal is actually
  // taken.
  while (::sigwait(&signals, &received) != 0) {
  }
}

}  // namespace ormavel::platform
