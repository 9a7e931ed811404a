/*
 * Keeps a local API token in a file inside the data directory. ensure_local_api_token creates the
 * directory and reads any existing token, retrying once after restoring owner-only permissions if
 * access was denied. Only when no token exists does it create one: 32 random bytes as hex, written
 * atomically without replacing a file that is already there. read_token_file reports a missing or
 * blank file as no token rather than as an error, which is what lets the caller decide to create
 * one.
 */
#include "ormavel/core/auth/local_api_token.h"

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "ormavel/core/encoding.h"
#include "ormavel/core/log_seam.h"
#include "ormavel/core/random.h"
#include "ormavel/core/text/trim.h"
#include "ormavel/platform/files.h"

namespace ormavel::core::auth {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "ormavel_core::auth";

TokenFileError annotate(const fs::path& path, const IoError& cause) {
  return TokenFileError{cause, path_error_text(path, cause)};
}

std::string new_token() {
  // 32 random bytes give a 64-character hex token.
  std::uint8_t bytes[32];
  random_bytes(bytes);
  return to_hex(bytes);
}

std::expected<std::string, TokenFileError> create_token_file(const fs::path& path) {
  const std::string token = new_token();
  auto published = platform::write_file_atomically(path, token, {.existing = platform::ExistingFile::Keep});
  // EEXIST means something appeared at the path even though the earlier read found no token there.
  if (!published && published.error().os_error == EEXIST) {
    // A blank file (or a dangling link), or another program that created the
    // file since we looked, whose token is then the one to use.
    auto theirs = read_token_file(path);
    if (!theirs) return std::unexpected(annotate(path, theirs.error()));
    if (*theirs) return **theirs;
    // Reached only when the file there holds no token; this write uses default options and so
    // replaces the blank file.
    published = platform::write_file_atomically(path, token);
  }
  if (!published) return std::unexpected(annotate(path, published.error()));
  // Permissions are narrowed after publishing, including when the blank file was replaced.
  if (auto restricted = platform::make_private(path); !restricted) {
    return std::unexpected(annotate(path, restricted.error()));
  }
  return token;
}

}  // namespace

std::expected<std::optional<std::string>, IoError> read_token_file(const fs::path& path) {
  auto content = platform::read_file(path);
  if (!content) {
    // A missing file is not an error; it means no token exists yet.
    if (content.error().os_error == ENOENT) return std::nullopt;
    return std::unexpected(content.error());
  }
  if (!is_valid_utf8(*content)) return std::unexpected(IoError::other("stream did not contain valid UTF-8"));
  std::string_view token = text::trim(*content);
  // Content that is only whitespace also counts as no token.
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

std::expected<std::string, TokenFileError> ensure_local_api_token(const fs::path& data_dir) {
  if (auto created = platform::create_private_dirs(data_dir); !created) {
    return std::unexpected(annotate(data_dir, created.error()));
  }
  const fs::path path = data_dir / kTokenFileName;

  auto read = read_token_file(path);
  // Only a permission denial gets one repair and re-read; any other error, or a second failure, is
  // returned annotated with the path.
  if (!read && read.error().os_error == EACCES) {
    if (auto restored = platform::make_private(path); !restored) {
      const std::string both = fmt::format("{}; restoring owner-only permissions failed: {}", read.error().message(),
                                           restored.error().message());
      return std::unexpected(TokenFileError{read.error(), path_error_text(path, both)});
    }
    log_line(LogLevel::Warn, kLogTarget,
              fmt::format("Restored owner-only permissions on {} after access was denied", path.string()));
    read = read_token_file(path);
  }
  if (!read) return std::unexpected(annotate(path, read.error()));

  if (*read) {
    // Failing to tighten an existing token file's permissions only logs a warning; the token is
    // still returned.
    if (auto restricted = platform::make_private(path); !restricted) {
      log_line(LogLevel::Warn, kLogTarget,
                fmt::format("Could not restrict permissions on {}: {}", path.string(), restricted.error().message()));
    }
    return std::move(**read);
  }

  return create_token_file(path);
}

}  // namespace ormavel::core::auth
