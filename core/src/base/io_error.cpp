#include "ormavel/core/io_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace ormavel::core {

IoError IoError::last() { return from_os(errno); }

IoError IoError::from_os(int code) { return IoError{code, {}}; }

IoError IoError::other(std::string description) { return IoError{0, std::move(description)}; }

std::string IoError::message() const {
  if (os_error == 0) {
    return detail;
  }
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(os_error, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, os_error);
}

std::string path_error_text(const std::filesystem::path& path, std::string_view cause) {
  return fmt::format("{}: {}", path.string(), cause);
}

std::string path_error_text(const std::filesystem::path& path, const IoError& cause) {
  return path_error_text(path, cause.message());
}

}  // namespace ormavel::core
