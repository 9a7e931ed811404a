// Moving the older single-profile layout (plans, activity log and snapshot
// records at the data directory's root) into a subscriber profile. Each step
// removes an old item only after its new copy exists, and never replaces an
// item the profile already has, so an interrupted migration finishes when it
// is run again. Called by the profile switch, one switch at a time.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "ormavel/core/crypto/key.h"
#include "ormavel/core/json/record.h"
#include "store/secret_entries.h"

#include "store/state_error.h"
#include "store/store_config.h"

namespace ormavel::daemon::store {

inline constexpr const char* kLegacyPlansLabel = "legacy backup plans";
inline constexpr const char* kLegacyActivityLabel = "legacy activity";
inline constexpr const char* kLegacySnapshotsLabel = "legacy snapshot metadata";

// Moves the root `backup_sets.json`, `activities.json` and `snapshots` into
// the profile folder `profile`, each only when the profile lacks it.
[[nodiscard]] std::expected<void, StateError> migrate_legacy_files(const Config& config, const std::string& profile);

// Renames `source` to `target` (creating the target's folder), or, when the
// rename fails, copies it atomically and removes the source; a source that
// cannot be removed after the copy is only logged.
[[nodiscard]] std::expected<void, StateError> move_legacy_path(const std::filesystem::path& source,
                                                               const std::filesystem::path& target,
                                                               const std::string& label);

// `recovery_phrase.json` of the older layout: {"words": [...]}, or the word
// list as a one-element array. The daemon never writes it.
struct LegacyRecoveryPhraseStore {
  std::vector<std::string> words;
};

constexpr auto json_record(std::type_identity<LegacyRecoveryPhraseStore>) {
  return core::json::record<LegacyRecoveryPhraseStore>(
      "LegacyRecoveryPhraseStore", core::json::field("words", &LegacyRecoveryPhraseStore::words));
}

[[nodiscard]] std::expected<std::filesystem::path, StateError> legacy_recovery_phrase_path(const Config& config);

// The key of the stored phrase; none without the file. An unreadable file
// gives `Read`, a damaged one `Parse`, a phrase that is not 24 valid words
// `LegacyPhrase`. Changes nothing.
[[nodiscard]] std::expected<std::optional<core::crypto::Key>, StateError> read_legacy_recovery_phrase(
    const Config& config);

inline constexpr const char* kLegacyKeyLabel = "the legacy recovery key";
inline constexpr const char* kLegacyPhraseLabel = "the legacy recovery phrase";

// With the profile's key `key` at hand: deletes the unscoped "cmk" entry when
// it holds the same key; a different key stays, with a warning.
[[nodiscard]] std::expected<void, StateError> migrate_legacy_master_key(SecretEntries& store,
                                                                        const core::crypto::Key& key);

// For a profile `profile` without a key: takes the "cmk" entry's key (stored
// under the profile, then the entry deleted), else the key of
// `recovery_phrase.json` (stored, then the file deleted). Returns the key the
// profile now has, or none. A phrase file left beside a "cmk" entry is
// deleted only when it holds that same key.
[[nodiscard]] std::expected<std::optional<core::crypto::Key>, StateError> migrate_legacy_recovery_phrase(
    SecretEntries& store, const Config& config, const std::string& profile);

// Deletes `recovery_phrase.json` when it exists.
[[nodiscard]] std::expected<void, IoError> remove_legacy_recovery_phrase_file(const Config& config);

}  // namespace ormavel::daemon::store
