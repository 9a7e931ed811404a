// Operating-system errors as values, and the text conventions for them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ormavel::core {

// An error reported by the operating system (an errno value; on Windows a
// system error code) or, for failures that have no OS code, a short
// description. Cheap to copy; safe to share.
struct IoError {
  int os_error = 0;    // 0 when the error did not come from the OS
  std::string detail;  // used only when os_error is 0

  // The error in errno now (Windows: GetLastError).
  static IoError last();
  static IoError from_os(int code);
  static IoError other(std::string description);

  // "No such file or directory (os error 2)" (Windows: the system's text for
  // the code); the description alone when os_error is 0.
  std::string message() const;

  bool operator==(const IoError&) const = default;
};

// "<path>: <cause>", the form every error about one file takes.
std::string path_error_text(const std::filesystem::path& path, std::string_view cause);
std::string path_error_text(const std::filesystem::path& path, const IoError& cause);

}  // namespace ormavel::core
