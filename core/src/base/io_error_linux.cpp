#include "ormavel/core/io_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace ormavel::core {

IoError IoError::last() { return from_os(errno); }

std::string IoError::message() const {
  if (os_error == 0) {
    return detail;
  }
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(os_error, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, os_error);
}

}  // namespace ormavel::core
