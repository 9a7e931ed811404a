#include "store/atomic_write.h"

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "ormavel/core/log/log.h"
#include "ormavel/core/random.h"
#include "ormavel/platform/files.h"
#include "store/state_error.h"

namespace ormavel::daemon::store {
namespace {

constexpr std::string_view kNameAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kMaxNameAttempts = 65536;

IoError at_path(const IoError& cause, const std::filesystem::path& path) {
  return IoError::other(fmt::format("{} at path {}", cause.message(), quoted_path(path)));
}

}  // namespace

std::string quoted_path(const std::filesystem::path& path) {
  std::string out = "\"";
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
  if (target.empty() || !target.has_filename()) {
    return std::unexpected(IoError::other("Missing metadata directory"));
  }
  // A bare file name lies in the current working directory.
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";

  std::filesystem::path temp;
  platform::File file;
  for (int attempt = 0;; ++attempt) {
    if (attempt == kMaxNameAttempts) {
      return std::unexpected(IoError::other(
          fmt::format("too many temporary files exist at path {}", quoted_path(dir))));
    }
    temp = dir / (".tmp" + core::random_string(6, kNameAlphabet));
    auto created = platform::create_private_file(temp);
    if (created) {
      file = std::move(*created);
      break;
    }
    if (created.error().os_error != EEXIST) return std::unexpected(at_path(created.error(), temp));
  }

  auto fail = [&](IoError error) -> std::expected<void, IoError> {
    file.close();
    std::remove(temp.c_str());
    return std::unexpected(std::move(error));
  };

  if (auto written = file.write_all(bytes); !written) return fail(at_path(written.error(), temp));
  if (auto synced = file.sync(); !synced) return fail(synced.error());
  if (std::rename(temp.c_str(), target.c_str()) != 0) return fail(IoError::last());
  file.close();
  // The new content is in place; a folder flush that fails cannot undo that,
  // so it is reported as a warning rather than as a failed write.
  if (auto flushed = platform::sync_directory(dir); !flushed) {
    core::log::warn(kStateLogTarget, "Failed to flush the folder {}: {}", display_path(dir),
                    flushed.error().message());
  }
  return {};
}

}  // namespace ormavel::daemon::store
