#include "ormavel/core/io_error.h"

#include <fmt/format.h>

namespace ormavel::core {

IoError IoError::from_os(int code) { return IoError{code, {}}; }

IoError IoError::other(std::string description) { return IoError{0, std::move(description)}; }

std::string path_error_text(const std::filesystem::path& path, std::string_view cause) {
  // UTF-8 on every system (on Windows string() would use the ANSI code page).
  const std::u8string text = path.u8string();
  return fmt::format("{}: {}", std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), cause);
}

std::string path_error_text(const std::filesystem::path& path, const IoError& cause) {
  return path_error_text(path, cause.message());
}

}  // namespace ormavel::core
