#include "ormavel/platform/stop_request.h"

#include <windows.h>

namespace ormavel::platform {
namespace {

HANDLE stop_event = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ::SetEvent(stop_event);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

std::expected<void, core::IoError> hold_stop_requests() {
  // The console delivers its events on a thread of its own; the event carries them to the waiter.
  if (stop_event == nullptr) {
    stop_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stop_event == nullptr) return std::unexpected(core::IoError::last());
  }
  if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) return std::unexpected(core::IoError::last());
  return {};
}

void wait_for_stop_request() { ::WaitForSingleObject(stop_event, INFINITE); }

}  // namespace ormavel::platform
