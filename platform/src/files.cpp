// The file operations that every system's backend shares, built on its primitives.
#include "ormavel/platform/files.h"

#include "files_backend.h"
#include "ormavel/core/random.h"

namespace ormavel::platform {
namespace {

// 62 symbols, so six of them give 62^6, about 5.7e10, temporary names.
constexpr std::string_view kNameAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

// The parent folder is flushed after the rename so the new name survives a crash; a bare `to` such
// as "a.txt" has an empty parent, which sync_directory treats as ".".
std::expected<void, IoError> rename_durably(const std::filesystem::path& from,
                                            const std::filesystem::path& to) {
  if (auto renamed = rename_file(from, to); !renamed) return renamed;
  return sync_directory(to.parent_path());
}

std::expected<void, IoError> rename_durably_no_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to) {
  if (auto renamed = backend::rename_no_replace(from, to); !renamed) return renamed;
  return sync_directory(to.parent_path());
}

// Writes to a fresh private temporary file beside `path`, then flushes and closes it, renames it
// onto `path` and flushes the folder, so a reader sees either the old file or the whole new one.
std::expected<void, IoError> write_file_atomically(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> bytes,
                                                   const AtomicWriteOptions& options) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  auto temporary_error = [&](const IoError& cause, const std::filesystem::path& temporary) {
    return options.temporary_file_error ? options.temporary_file_error(cause, temporary) : cause;
  };

  std::filesystem::path temporary;
  File file;
  for (int attempt = 1;; ++attempt) {
    const std::string random = ".tmp" + core::random_string(6, kNameAlphabet);
    // Example: "data.json" gets "data.json.tmpAb3xY9", or ".tmpAb3xY9" in the same folder when the
    // name is hidden.
    temporary = options.hidden_temporary_name ? folder / random : std::filesystem::path(path).concat(random);
    auto created = create_private_file(temporary);
    if (created) {
      file = std::move(*created);
      break;
    }
    // Only a name clash is retried with a fresh name; any other error ends the write at once.
    if (!backend::is_already_exists(created.error())) {
      return std::unexpected(temporary_error(created.error(), temporary));
    }
    if (attempt >= options.name_attempts) {
      return std::unexpected(options.names_taken ? options.names_taken(folder) : created.error());
    }
  }

  // Cleanup errors are ignored so the caller sees the step that failed.
  auto fail = [&](const IoError& error) -> std::expected<void, IoError> {
    (void)file.close();
    (void)remove_file(temporary);
    return std::unexpected(error);
  };
  if (auto written = file.write_all(bytes); !written) return fail(temporary_error(written.error(), temporary));
  if (auto synced = file.sync(); !synced) return fail(synced.error());
  if (auto closed = file.close(); !closed) return fail(closed.error());
  auto renamed = options.existing == ExistingFile::Replace ? rename_file(temporary, path)
                                                           : backend::rename_no_replace(temporary, path);
  if (!renamed) return fail(renamed.error());
  // The temporary is already renamed, so a failed folder flush leaves the new content in place;
  // with a callback set, the failure is only reported and the write still succeeds.
  if (auto flushed = sync_directory(folder); !flushed) {
    if (!options.folder_flush_failed) return flushed;
    options.folder_flush_failed(folder, flushed.error());
  }
  return {};
}

}  // namespace ormavel::platform
