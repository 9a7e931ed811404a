/*
 * Locates, loads and writes the root-level profile and credentials files, and digests a sign-in.
 * Both paths come from `profile_file_path` with no profile, and loads and saves go through the
 * shared record-file helpers. `write_active_profile` writes `profiles.json` before
 * `credentials.json`, so that a failed second write can be undone by writing the first one back.
 */
#include "store/credentials.h"

#include "ormavel/core/crypto/digest.h"
#include "ormavel/platform/file_info.h"
#include "ormavel/platform/files.h"

#include "store/layout.h"
#include "store/record_file.h"
#include "store/store_io.h"

namespace ormavel::daemon::store {

std::expected<std::filesystem::path, StateError> credentials_path(const Config& config) {
  return profile_file_path(config, std::nullopt, "credentials.json");
}

std::expected<std::filesystem::path, StateError> profiles_path(const Config& config) {
  return profile_file_path(config, std::nullopt, "profiles.json");
}

std::expected<ProfilesStore, StateError> load_profiles(const Config& config) {
  auto path = profiles_path(config);
  if (!path) return std::unexpected(path.error());
  auto store = load_record_file<ProfilesStore>(*path);
  if (!store) return std::unexpected(store.error());
  // An absent file becomes an empty store with no active profile.
  return std::move(*store).value_or(ProfilesStore{});
}

std::expected<void, IoError> save_profiles(const Config& config, const ProfilesStore& store) {
  return save_record_file(profiles_path(config), store);
}

std::expected<void, IoError> save_credentials_file(const Config& config, const Credentials& credentials) {
  return save_record_file(credentials_path(config), credentials);
}

std::expected<void, ProfileActivationError> write_active_profile(const Config& config,
                                                                 const ProfilesStore& current,
                                                                 const std::string& key,
                                                                 const Credentials& credentials,
                                                                 const StoreFileWriter& write) {
  const auto profiles = profiles_path(config);
  // Only `active` changes; the map is copied from `current`, and nothing checks that `key` is in
  // it.
  ProfilesStore next{key, current.profiles};
  // When this first write fails, nothing has changed yet, so there is nothing to roll back.
  if (auto saved = save_record_file(profiles, next, write); !saved) {
    return std::unexpected(ProfileActivationError::Write{kProfilesLabel, saved.error()});
  }
  auto written = save_record_file(credentials_path(config), credentials, write);
  if (written) return {};
  // The rollback uses the same writer and writes the caller's `current` store unchanged.
  if (auto restored = save_record_file(profiles, current, write); !restored) {
    return std::unexpected(
        ProfileActivationError::WriteRollbackFailed{kCredentialsLabel, written.error(), restored.error()});
  }
  return std::unexpected(ProfileActivationError::Write{kCredentialsLabel, written.error()});
}

std::expected<void, IoError> remove_credentials_file(const Config& config) {
  auto path = credentials_path(config);
  if (!path) return std::unexpected(state_error_as_io(path.error()));
  // If the entry cannot be seen, whether it is missing or cannot be inspected, the call returns
  // success without removing anything.
  if (!platform::entry_info(*path)) return {};
  return platform::remove_file(*path);
}

CredentialsDigest credentials_digest(const std::optional<std::string>& profile_key,
                                     std::string_view access_token, std::string_view refresh_token) {
  core::crypto::Sha256 hash;
  auto add = [&](std::string_view text) {
    // The length prefix keeps the three texts apart, so ("ab", "c") and ("a", "bc") hash
    // differently; a length of 5 gives bytes 05 00 00 00 00 00 00 00.
    std::uint64_t length = text.size();
    std::uint8_t prefix[8];
    for (int i = 0; i < 8; ++i) prefix[i] = static_cast<std::uint8_t>(length >> (8 * i));
    hash.update(prefix);
    hash.update({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  };
  // An absent key and an empty key feed the same bytes and so give the same digest.
  add(profile_key ? std::string_view(*profile_key) : std::string_view());
  add(access_token);
  add(refresh_token);
  return hash.finish();
}

}  // namespace ormavel::daemon::store
