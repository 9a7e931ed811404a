// Loading and saving one JSON record file by the rules every store shares:
// a missing file is none, a read failure or non-UTF-8 bytes `Read`, text
// that is not the record `Parse`; a load never touches the file. Saving
// creates the folder and writes the pretty form atomically.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "ormavel/core/json/record.h"
#include "store/state_error.h"
#include "store/store_io.h"

namespace ormavel::daemon::store {

template <class T>
[[nodiscard]] std::expected<T, core::json::Error> parse_record(std::string_view text) {
  return core::json::from_text<T>(text);
}

// The reader's error for an id that names a folder but is not one path
// component (see `is_path_component`); none for a usable id.
std::optional<core::json::Error> id_component_error(const std::string& id, std::string field_path);

template <class T>
[[nodiscard]] std::expected<std::optional<T>, StateError> load_record_file(const std::filesystem::path& path) {
  auto text = read_store_text(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<T>();
  auto record = parse_record<T>(**text);
  if (!record) return std::unexpected(StateError{StateError::Parse{path, std::move(record.error())}});
  return std::optional<T>(std::move(*record));
}

template <class T>
std::string render_record(const T& record) {
  return core::json::to_text(record, core::json::Style::Pretty);
}

// `path` is the result of the store's path function.
template <class T>
[[nodiscard]] std::expected<void, IoError> save_record_file(
    const std::expected<std::filesystem::path, StateError>& path, const T& record,
    const StoreFileWriter& write = save_store_text) {
  if (!path) return std::unexpected(state_error_as_io(path.error()));
  return write(*path, render_record(record));
}

}  // namespace ormavel::daemon::store
