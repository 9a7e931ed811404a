/*
 * Holds the file steps shared by the stores. Reads return an empty optional for a missing file and
 * pass any other failure on. Store reads also refuse text that is not UTF-8. Saves create a
 * private parent folder and then write atomically. The UTF-8 checks and the lossy conversion both
 * walk the text with the same sequence-length helper.
 */
#include "store/store_io.h"

#include <cerrno>

#include "ormavel/platform/file_reader.h"
#include "ormavel/platform/files.h"
#include "store/atomic_write.h"
#include "store/layout.h"
#include "store/record_file.h"

#include <fmt/format.h>

namespace ormavel::daemon::store {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence_length(std::string_view s) {
  // `b` does not check bounds. It is only used at index 0, whose text is non-empty in every
  // caller, or after `cont` has confirmed that the index exists.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // `cont` fails past the end, so a truncated sequence at the end of the text gives 0 instead of a
  // read out of range.
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  // Lead bytes 0xC0 and 0xC1 are left out because they can only start overlong encodings of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    // After 0xF0, a second byte below 0x90 would encode a value that fits in three bytes, which
    // makes the sequence overlong.
    if (c == 0xF0 && b(1) < 0x90) return 0;
    // After 0xF4, a second byte above 0x8F would exceed U+10FFFF.
    if (c == 0xF4 && b(1) > 0x8F) return 0;
    return 4;
  }
  // Stray continuation bytes 0x80–0xBF, the lead bytes 0xC0–0xC1, and 0xF5–0xFF all end up here.
  return 0;
}

}  // namespace


std::expected<std::optional<std::string>, IoError> read_file_bytes(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  // Not-found becomes a successful empty optional. Every other failure is returned unchanged.
  if (platform::is_not_found(bytes.error())) return std::optional<std::string>();
  return std::unexpected(bytes.error());
}

std::expected<std::optional<std::string>, StateError> read_store_text(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(StateError{StateError::Read{path, bytes.error()}});
  // Only an existing file is checked, and the whole content is validated before any parsing.
  if (*bytes && !is_valid_utf8(**bytes)) {
    return std::unexpected(
        StateError{StateError::Read{path, IoError::other("stream did not contain valid UTF-8")}});
  }
  return std::move(*bytes);
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    std::size_t n = utf8_sequence_length(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t n = utf8_sequence_length(text);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

std::expected<void, IoError> save_store_text(const std::filesystem::path& path, std::string_view text) {
  // A bare file name has no parent, so no folder is created for it.
  if (path.has_parent_path()) {
    if (auto created = platform::create_private_dirs(path.parent_path()); !created) return created;
  }
  return write_atomically(path, text);
}

// Returns no error for a valid id. Otherwise it returns a Data error whose location is
// `field_path`, with the id quoted in the text.
std::optional<core::json::Error> id_component_error(const std::string& id, std::string field_path) {
  if (is_path_component(id)) return std::nullopt;
  return core::json::Error{
      core::json::ErrorKind::Data,
      fmt::format("invalid value: {}, expected an id that is one path component", core::json::quote(id)),
      std::move(field_path)};
}

IoError state_error_as_io(const StateError& error) { return IoError::other(error.message()); }

}  // namespace ormavel::daemon::store
