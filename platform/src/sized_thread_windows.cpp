/*
 * Runs work on a new Windows thread with stack_bytes reserved for its stack, and waits for it to
 * finish, so the pointer to the local work stays valid throughout.
 */
#include "ormavel/platform/sized_thread.h"

#include <windows.h>

#include "ormavel/core/io_error.h"

namespace ormavel::platform {

std::expected<void, std::string> run_on_sized_thread(std::size_t stack_bytes, std::function<void()> work) {
  HANDLE thread = CreateThread(
      nullptr, stack_bytes,
      +[](LPVOID data) -> DWORD {
        (*static_cast<std::function<void()>*>(data))();
        return 0;
      },
      &work, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  // Creation failure is reported from the thread's last-error value.
  if (thread == nullptr) return std::unexpected(core::IoError::last().message());
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return {};
}

}  // namespace ormavel::platform
