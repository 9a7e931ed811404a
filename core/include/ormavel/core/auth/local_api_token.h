// The local API token: the shared secret that the desktop program presents to
// the daemon, kept in `local-api-token` in the data directory and readable by
// its owner only.
//
// Both programs call `ensure_local_api_token` once at start; whichever runs
// first creates the file, and a second creator that loses the race reads the
// winner's token. Plain blocking functions without state of their own.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "ormavel/core/io_error.h"

namespace ormavel::core::auth {

inline constexpr std::string_view kTokenFileName = "local-api-token";

// A failure about one path: `message()` is "<path>: <cause>", and `cause` is the
// first operating-system error, which tells its kind.
struct TokenFileError {
  IoError cause;
  std::string text;

  const std::string& message() const { return text; }
};

// Returns the token of `data_dir`, creating the folder and a new token file
// (64 lowercase hex digits from 32 random bytes, owner-only from the first byte)
// when there is none or the file is blank. An existing token is returned as
// read and its file made owner-only again (a failure there is only a warning);
// access denied on reading is repaired once by making the file owner-only.
[[nodiscard]] std::expected<std::string, TokenFileError> ensure_local_api_token(const std::filesystem::path& data_dir);

// The token in `path` with white space trimmed at both ends; none when the file
// is missing or blank. Any other failure, text that is not UTF-8 included, is an error.
[[nodiscard]] std::expected<std::optional<std::string>, IoError> read_token_file(const std::filesystem::path& path);

}  // namespace ormavel::core::auth
