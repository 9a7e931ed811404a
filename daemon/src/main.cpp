// ormavel-daemon entry point: start-up, serving and graceful stop.
#include <cstdio>

#include "ormavel/platform/free_memory.h"
#include "ormavel/platform/safe_folder.h"
#include "startup/run_daemon.h"

int main() {
  namespace startup = ormavel::daemon::startup;
  // Shutdown signals are blocked before any other set-up. If blocking fails, the process prints
  // the reason and exits with status 1.
  if (auto blocked = startup::block_shutdown_signals(); !blocked) {
    std::fprintf(stderr, "%s\n", blocked.error().c_str());
    return 1;
  }
  ormavel::platform::raise_open_file_limit();
  ormavel::platform::hold_freed_memory_for_reuse();
  // An error from run_daemon is printed to stderr and gives exit status 1; success exits with 0.
  auto result = startup::run_daemon();
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().c_str());
    return 1;
  }
  return 0;
}
