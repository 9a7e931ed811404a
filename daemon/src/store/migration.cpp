/*
 * Moves the older single-profile state into one subscriber profile: the files and snapshot folder
 * at the data root, the unscoped "cmk" secret and the recovery phrase file. `migrate_legacy_files`
 * sends each root file through `migrate_root_file`, which skips the move when the profile already
 * has the item or the root lacks it. `move_legacy_path` then renames the item, or copies it and
 * deletes the source. Keys have two entry points: `migrate_legacy_recovery_phrase` for a profile
 * without a key and `migrate_legacy_master_key` for one that has a key. An old item is removed
 * only after its new copy is in place.
 */
#include "store/migration.h"

#include <cerrno>

#include <fmt/format.h>

#include "ormavel/core/log/log.h"
#include "ormavel/core/recovery/phrase.h"
#include "ormavel/platform/files.h"
#include "store/activities.h"
#include "store/atomic_write.h"
#include "store/backup_sets.h"
#include "store/layout.h"
#include "store/profile_secrets.h"
#include "store/record_file.h"
#include "store/store_io.h"

namespace ormavel::daemon::store {
namespace {

bool has_metadata(const std::filesystem::path& path) { return platform::path_exists(path); }

StateError move_failure(const std::string& label, const std::filesystem::path& source,
                        const std::filesystem::path& target, const IoError& cause) {
  return StateError{StateError::Migration{
      label, fmt::format("{} -> {}: {}", display_path(source), display_path(target), cause.message())}};
}

// A copy that cannot leave a partial target behind: an interrupted copy
// must not count as a finished move on the next run.
std::expected<void, IoError> copy_file_atomically(const std::filesystem::path& source,
                                                  const std::filesystem::path& target) {
  auto bytes = read_file_bytes(source);
  if (!bytes) return std::unexpected(bytes.error());
  // If `read_file_bytes` reports no file, the source vanished after the rename failed; ENOENT
  // turns that into an ordinary move failure.
  if (!*bytes) return std::unexpected(IoError::from_os(ENOENT));
  return write_atomically(target, **bytes);
}

// Only the rename decides the outcome: once it is done the item has moved,
// whether or not the folder flush that follows succeeds.
std::expected<void, IoError> rename_item(const std::filesystem::path& source,
                                         const std::filesystem::path& target) {
  if (auto renamed = platform::rename_file(source, target); !renamed) return renamed;
  (void)platform::sync_directory(target.parent_path());
  return {};
}

using PathFn = std::expected<std::filesystem::path, StateError> (*)(const Config&,
                                                                    const std::optional<std::string>&);

std::expected<void, StateError> migrate_root_file(const Config& config, const std::string& profile,
                                                  PathFn path_of, const std::string& label) {
  // `path_of` is called once with the profile to get the target and once with nullopt to get the
  // source.
  auto target = path_of(config, profile);
  if (!target) return std::unexpected(target.error());
  auto source = path_of(config, std::nullopt);
  if (!source) return std::unexpected(source.error());
  // An existing profile item is never overwritten. A missing source means there is nothing to
  // move, which includes the case where an earlier run already moved it.
  if (has_metadata(*target) || !has_metadata(*source)) return {};
  return move_legacy_path(*source, *target, label);
}

}  // namespace

std::expected<void, StateError> move_legacy_path(const std::filesystem::path& source,
                                                 const std::filesystem::path& target,
                                                 const std::string& label) {
  // A target with no parent part, such as a bare file name, needs no folder.
  if (target.has_parent_path()) {
    if (auto created = platform::create_private_dirs(target.parent_path()); !created) {
      return std::unexpected(move_failure(label, source, target, created.error()));
    }
  }
  // The rename error is dropped. On failure the copy is tried instead, for example when source and
  // target lie on different file systems, and only the copy's error is reported.
  if (auto renamed = rename_item(source, target); renamed) return {};
  if (auto copied = copy_file_atomically(source, target); !copied) {
    return std::unexpected(move_failure(label, source, target, copied.error()));
  }
  // The target is already complete here, so a leftover source only costs a warning; the next run
  // sees the target and skips the item.
  if (auto removed = platform::remove_file(source); !removed) {
    core::log::warn(kStateLogTarget, "Failed to remove migrated {}: {}", label, removed.error().message());
  }
  return {};
}

std::expected<void, StateError> migrate_legacy_files(const Config& config, const std::string& profile) {
  if (auto moved = migrate_root_file(config, profile, &backup_sets_path, kLegacyPlansLabel); !moved) {
    return moved;
  }
  if (auto moved = migrate_root_file(config, profile, &activities_path, kLegacyActivityLabel); !moved) {
    return moved;
  }
  auto data = resolve_data_dir(config);
  if (!data) return std::unexpected(data.error());
  // These paths are built directly, not through a path function. Unlike the files, the folder is
  // only renamed, with no copy fallback, so a failed rename is an error and the root folder stays
  // where it is.
  const auto source = *data / "snapshots";
  const auto target = *data / "subscribers" / profile / "snapshots";
  if (!has_metadata(source) || has_metadata(target)) return {};
  if (auto created = platform::create_private_dirs(target.parent_path()); !created) {
    return std::unexpected(move_failure(kLegacySnapshotsLabel, source, target, created.error()));
  }
  if (auto renamed = rename_item(source, target); !renamed) {
    return std::unexpected(move_failure(kLegacySnapshotsLabel, source, target, renamed.error()));
  }
  return {};
}

std::expected<std::filesystem::path, StateError> legacy_recovery_phrase_path(const Config& config) {
  return profile_file_path(config, std::nullopt, "recovery_phrase.json");
}

std::expected<std::optional<core::crypto::Key>, StateError> read_legacy_recovery_phrase(const Config& config) {
  auto path = legacy_recovery_phrase_path(config);
  if (!path) return std::unexpected(path.error());
  auto store = load_record_file<LegacyRecoveryPhraseStore>(*path);
  if (!store) return std::unexpected(store.error());
  // A missing phrase file is not an error; it only means there is no key.
  if (!*store) return std::optional<core::crypto::Key>();
  std::string phrase;
  const auto& words = (*store)->words;
  // Rebuilds the phrase with single spaces between words, so ["able", "baker", "cedar"] becomes
  // "able baker cedar".
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) phrase += ' ';
    phrase += words[i];
  }
  auto key = core::recovery::key_from_recovery_phrase(phrase);
  if (!key) {
    return std::unexpected(
        StateError{StateError::LegacyPhrase{*path, std::string(core::crypto::message(key.error()))}});
  }
  return std::optional<core::crypto::Key>(std::move(*key));
}

std::expected<void, IoError> remove_legacy_recovery_phrase_file(const Config& config) {
  auto path = legacy_recovery_phrase_path(config);
  if (!path) return std::unexpected(state_error_as_io(path.error()));
  if (!has_metadata(*path)) return {};
  return platform::remove_file(*path);
}

namespace {

StateError key_migration_failure(const char* label, std::string reason) {
  return StateError{StateError::Migration{label, std::move(reason)}};
}

void remove_phrase_file_or_warn(const Config& config) {
  if (auto removed = remove_legacy_recovery_phrase_file(config); !removed) {
    core::log::warn(kStateLogTarget, "Failed to remove legacy recovery phrase file: {}", removed.error().message());
  }
}

// The phrase file beside a "cmk" entry that supplied the key: a copy of the
// same key is removed, since it would keep the secret readable on disk; a
// different key, or a file that cannot be read, stays.
void settle_phrase_file_beside(const Config& config, const core::crypto::Key& key) {
  auto phrase_key = read_legacy_recovery_phrase(config);
  // A missing or unreadable phrase file is left alone without a warning; only a readable one is
  // compared.
  if (!phrase_key || !*phrase_key) return;
  if (**phrase_key == key) {
    remove_phrase_file_or_warn(config);
  } else {
    core::log::warn(kStateLogTarget,
                    "The legacy recovery phrase file holds another key than the legacy recovery key and was kept");
  }
}

}  // namespace

std::expected<void, StateError> migrate_legacy_master_key(SecretEntries& store, const core::crypto::Key& key) {
  auto legacy = load_legacy_master_key(store);
  if (!legacy) return std::unexpected(legacy.error());
  if (!*legacy) return {};
  // Only an identical key is deleted, and a failed delete is an error. A differing key is kept,
  // and that still counts as success.
  if (**legacy == key) {
    if (auto deleted = delete_legacy_master_key(store); !deleted) {
      return std::unexpected(key_migration_failure(kLegacyKeyLabel, deleted.error().message()));
    }
    return {};
  }
  core::log::warn(kStateLogTarget, "The legacy recovery key differs from the subscriber's key and was left in secure storage");
  return {};
}

std::expected<std::optional<core::crypto::Key>, StateError> migrate_legacy_recovery_phrase(SecretEntries& store,
                                                                                           const Config& config,
                                                                                           const std::string& profile) {
  auto legacy = load_legacy_master_key(store);
  if (!legacy) return std::unexpected(legacy.error());
  if (*legacy) {
    // The key is stored under the profile before the unscoped entry is deleted, so an interruption
    // leaves the key in at least one place.
    if (auto stored = store_subscriber_master_key(store, profile, **legacy); !stored) {
      return std::unexpected(key_migration_failure(kLegacyKeyLabel, stored.error()));
    }
    if (auto deleted = delete_legacy_master_key(store); !deleted) {
      return std::unexpected(key_migration_failure(kLegacyKeyLabel, deleted.error().message()));
    }
    // Runs only after both secret steps succeeded; its own failures are logged, not returned.
    settle_phrase_file_beside(config, **legacy);
    return legacy;
  }
  auto phrase_key = read_legacy_recovery_phrase(config);
  // Read errors and the no-file case pass straight through, and nothing is stored.
  if (!phrase_key || !*phrase_key) return phrase_key;
  if (auto stored = store_subscriber_master_key(store, profile, **phrase_key); !stored) {
    return std::unexpected(key_migration_failure(kLegacyPhraseLabel, stored.error()));
  }
  // The key is already stored, so a file that cannot be deleted only causes a warning.
  remove_phrase_file_or_warn(config);
  return phrase_key;
}

}  // namespace ormavel::daemon::store
