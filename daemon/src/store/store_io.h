// File steps that every store shares: reading a whole record file as UTF-8
// text (a missing file is no error) and saving rendered text into a private
// folder through the atomic write.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/state_error.h"

namespace ormavel::daemon::store {

// The file's bytes; none when it does not exist; any other failure as is.
[[nodiscard]] std::expected<std::optional<std::string>, IoError> read_file_bytes(const std::filesystem::path& path);

// The file's text; none when it does not exist. A failure to read, or bytes
// that are not UTF-8, give `Read` with the path.
[[nodiscard]] std::expected<std::optional<std::string>, StateError> read_store_text(const std::filesystem::path& path);

bool is_valid_utf8(std::string_view text);
// `text` with every byte that is not part of a UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// Creates the file's folder (0700) when missing, then writes `text` atomically.
[[nodiscard]] std::expected<void, IoError> save_store_text(const std::filesystem::path& path, std::string_view text);

// Writes one store file whole; `save_store_text` is the store's own.
using StoreFileWriter = std::function<std::expected<void, IoError>(const std::filesystem::path&, std::string_view)>;

// A state error where a write reports an I/O error: kind other, same text.
IoError state_error_as_io(const StateError& error);

}  // namespace ormavel::daemon::store
