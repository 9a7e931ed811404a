/*
 * Runs work to completion on a new POSIX thread whose stack size is stack_bytes, and blocks until
 * it ends. Failures to set up or start the thread come back as OS error text. The thread gets a
 * pointer to the local work, which stays valid because the thread is joined before the function
 * returns.
 */
#include "ormavel/platform/sized_thread.h"

#include <pthread.h>

#include "ormavel/core/io_error.h"

namespace ormavel::platform {

std::expected<void, std::string> run_on_sized_thread(std::size_t stack_bytes, std::function<void()> work) {
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes); error != 0) return std::unexpected(core::IoError::from_os(error).message());
  // A size the system rejects skips thread creation and is reported through the same error path.
  int error = pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread{};
  if (error == 0) {
    error = pthread_create(
        &thread, &attributes,
        +[](void* data) -> void* {
          (*static_cast<std::function<void()>*>(data))();
          return nullptr;
        },
        &work);
  }
  pthread_attr_destroy(&attributes);
  if (error != 0) return std::unexpected(core::IoError::from_os(error).message());
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace ormavel::platform
