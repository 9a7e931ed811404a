/*
 * Reads and writes the backup-plan registry. Loading and the save-time check both go through
 * `parse_registry`, so one rule decides whether a registry counts as readable: it must parse and
 * every plan id must be a single path component. A save first renders the new content, then copies
 * the current bytes aside, as `.previous` when readable or as a uniquely named damaged copy when
 * not, and only then replaces the file.
 */
#include "store/backup_sets.h"

#include <fmt/format.h>

#include "ormavel/core/random.h"
#include "ormavel/platform/files.h"
#include "store/atomic_write.h"
#include "store/layout.h"
#include "store/record_file.h"

namespace ormavel::daemon::store {
namespace {

// A plan's id names its folder of snapshot records, so it must be one
// normal path component.
std::expected<BackupSetsStore, core::json::Error> parse_registry(std::string_view text) {
  // A JSON parse error is returned as is; the id check runs only on a parsed store.
  auto store = parse_record<BackupSetsStore>(text);
  if (!store) return store;
  for (std::size_t i = 0; i < store->backup_sets.size(); ++i) {
    // The label names the entry, e.g. "backup_sets[2].id" for the third plan; the first bad id
    // stops the check.
    auto error = id_component_error(store->backup_sets[i].id, fmt::format("backup_sets[{}].id", i));
    if (error) return std::unexpected(std::move(*error));
  }
  return store;
}

// Only the last extension is replaced: "backup_sets.json" with ".json.previous" gives
// "backup_sets.json.previous".
std::filesystem::path sibling_with_extension(const std::filesystem::path& path, const std::string& extension) {
  std::filesystem::path copy = path;
  copy.replace_extension(extension);
  return copy;
}

}  // namespace

std::expected<std::filesystem::path, StateError> backup_sets_path(const Config& config,
                                                                  const std::optional<std::string>& profile) {
  return profile_file_path(config, profile, "backup_sets.json");
}

std::expected<std::vector<BackupSetData>, StateError> load_backup_sets(
    const Config& config, const std::optional<std::string>& profile) {
  auto path = backup_sets_path(config, profile);
  if (!path) return std::unexpected(path.error());
  auto text = read_store_text(*path);
  if (!text) return std::unexpected(text.error());
  // An absent file reads as no text and yields an empty list rather than an error.
  if (!*text) return std::vector<BackupSetData>();
  auto store = parse_registry(**text);
  if (!store) return std::unexpected(StateError{StateError::Parse{*path, std::move(store.error())}});
  for (auto& plan : store->backup_sets) {
    // Only the returned copy changes; a later save of these plans writes "error" to the file.
    if (plan.status == "running") plan.status = "error";
  }
  return std::move(store->backup_sets);
}

std::expected<void, IoError> save_backup_sets(const std::vector<BackupSetData>& plans, const Config& config,
                                              const std::optional<std::string>& profile) {
  auto path = backup_sets_path(config, profile);
  if (!path) return std::unexpected(state_error_as_io(path.error()));
  // Parent folders are created first because `write_atomically` creates none.
  if (auto created = platform::create_private_dirs(path->parent_path()); !created) return created;
  const std::string content = render_record(BackupSetsStore{plans});

  // A read that fails is treated like an absent file: no copy is made and the save goes ahead.
  auto current = read_file_bytes(*path);
  if (current && *current) {
    const std::string& bytes = **current;
    const auto previous = sibling_with_extension(*path, ".json.previous");
    // The previous copy is replaced on every save of a readable registry, so it holds the content
    // from just before the latest save.
    if (parse_registry(bytes)) {
      if (auto kept = write_atomically(previous, bytes); !kept) return kept;
    } else {
      // A fresh uuid per attempt means a later quarantine never overwrites an earlier one.
      const auto quarantined = sibling_with_extension(*path, ".json.damaged-" + core::uuid_v4());
      if (auto kept = write_atomically(quarantined, bytes); !kept) return kept;
      // The damaged copy stays on disk even when the save is refused here.
      if (!platform::path_exists(previous)) {
        return std::unexpected(IoError::other("Backup registry needs recovery before saving"));
      }
    }
  }
  return write_atomically(*path, content);
}

}  // namespace ormavel::daemon::store
