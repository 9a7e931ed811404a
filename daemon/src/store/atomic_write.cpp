/*
 * Wraps the platform's atomic file replacement with the store's options and error texts, and
 * renders paths for those texts. `write_atomically` rejects a target without a file name, then
 * hands one shared options object to the platform; its callbacks build each failure message around
 * `quoted_path`, except the folder flush, which only logs. `quoted_path` escapes the display form
 * of a path byte by byte.
 */
#include "store/atomic_write.h"

#include <fmt/format.h>

#include "ormavel/core/log/log.h"
#include "ormavel/platform/files.h"
#include "store/state_error.h"

namespace ormavel::daemon::store {
namespace {

// Passed to the platform as the number of temporary names to try before `names_taken` supplies the
// error.
constexpr int kMaxNameAttempts = 65536;

// The result is always an `other` error: the cause's message is kept, its kind is not, and the
// quoted path is appended.
IoError at_path(const IoError& cause, const std::filesystem::path& path) {
  return IoError::other(fmt::format("{} at path {}", cause.message(), quoted_path(path)));
}

}  // namespace

std::string quoted_path(const std::filesystem::path& path) {
  std::string out = "\"";
  // Iterating as unsigned bytes keeps bytes of 0x80 and above out of the control-character test,
  // so UTF-8 sequences pass through unchanged.
  for (unsigned char c : display_path(path)) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::expected<void, IoError> write_atomically(const std::filesystem::path& target,
                                              std::span<const std::uint8_t> bytes) {
  // Rejects an empty path and one with no final name, such as "dir/", before the platform is
  // called.
  if (target.empty() || !target.has_filename()) {
    return std::unexpected(IoError::other("Missing metadata directory"));
  }
  // Built once on the first call; the lambdas capture nothing, so one instance serves every call.
  static const platform::AtomicWriteOptions options{
      .hidden_temporary_name = true,
      .name_attempts = kMaxNameAttempts,
      .names_taken =
          [](const std::filesystem::path& folder) {
            return IoError::other(fmt::format("too many temporary files exist at path {}", quoted_path(folder)));
          },
      .temporary_file_error = [](const IoError& cause,
                                 const std::filesystem::path& temporary) { return at_path(cause, temporary); },
      // The new content is in place; a folder flush that fails cannot undo that,
      // so it is reported as a warning rather than as a failed write.
      .folder_flush_failed =
          [](const std::filesystem::path& folder, const IoError& cause) {
            core::log::warn(kStateLogTarget, "Failed to flush the folder {}: {}", display_path(folder),
                            cause.message());
          },
  };
  return platform::write_file_atomically(target, bytes, options);
}

}  // namespace ormavel::daemon::store
