// Sign-in records of the subscriber profiles: `profiles.json` (every
// profile's record under its key, and which one is active) and
// `credentials.json` (a copy of the active profile's record), both at the
// data directory's root. Tokens and keys are never in these files. Plain
// blocking file functions without locks.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ormavel/core/json/record.h"
#include "store/state_error.h"
#include "store/store_io.h"
#include "store/store_config.h"

namespace ormavel::daemon::store {

struct Credentials {
  std::optional<std::string> device_id;
  std::optional<std::string> subscriber_type;
  std::optional<std::string> subscriber_id;
  std::optional<std::string> subscriber_name;
  std::optional<std::string> organization_id;
  std::optional<std::string> organization_name;
  std::optional<std::uint64_t> quota_bytes;
  std::optional<std::string> user_id;
  std::optional<std::string> user_email;
  std::optional<std::string> user_name;
  std::uint64_t policy_cursor = 0;
  bool operator==(const Credentials&) const = default;
};

struct ProfilesStore {
  std::optional<std::string> active;
  std::map<std::string, Credentials> profiles;  // byte order of the keys
  bool operator==(const ProfilesStore&) const = default;
};

constexpr auto json_record(std::type_identity<Credentials>) {
  using R = Credentials;
  using core::json::field;
  return core::json::record<R>(
      "Credentials", field("device_id", &R::device_id), field("subscriber_type", &R::subscriber_type),
      field("subscriber_id", &R::subscriber_id), field("subscriber_name", &R::subscriber_name),
      field("organization_id", &R::organization_id), field("organization_name", &R::organization_name),
      field("quota_bytes", &R::quota_bytes), field("user_id", &R::user_id),
      field("user_email", &R::user_email), field("user_name", &R::user_name),
      field("policy_cursor", &R::policy_cursor, {.defaulted = true}));
}

constexpr auto json_record(std::type_identity<ProfilesStore>) {
  using R = ProfilesStore;
  return core::json::record<R>("ProfilesStore", core::json::field("active", &R::active),
                               core::json::field("profiles", &R::profiles, {.defaulted = true}));
}

[[nodiscard]] std::expected<std::filesystem::path, StateError> credentials_path(const Config& config);
[[nodiscard]] std::expected<std::filesystem::path, StateError> profiles_path(const Config& config);

// The stored profiles; an absent file gives an empty store. Never changes a file.
[[nodiscard]] std::expected<ProfilesStore, StateError> load_profiles(const Config& config);
[[nodiscard]] std::expected<void, IoError> save_profiles(const Config& config, const ProfilesStore& store);
[[nodiscard]] std::expected<void, IoError> save_credentials_file(const Config& config, const Credentials& credentials);

// Makes `key` the active profile: writes `profiles.json` naming it (the map
// as in `current`), then `credentials.json` with `credentials`, each through
// `write`. When the second write fails, `current` is written back so
// `profiles.json` never names a profile whose credentials file was not
// written; the error says whether that restore failed too.
[[nodiscard]] std::expected<void, ProfileActivationError> write_active_profile(
    const Config& config, const ProfilesStore& current, const std::string& key, const Credentials& credentials,
    const StoreFileWriter& write = save_store_text);

// Removes `credentials.json`; a file that cannot be seen counts as removed.
[[nodiscard]] std::expected<void, IoError> remove_credentials_file(const Config& config);

using CredentialsDigest = std::array<std::uint8_t, 32>;

// SHA-256 over the three texts, each preceded by its length as a 64-bit
// little-endian count; an absent key counts as an empty one. Never fails.
CredentialsDigest credentials_digest(const std::optional<std::string>& profile_key,
                                     std::string_view access_token, std::string_view refresh_token);

}  // namespace ormavel::daemon::store
