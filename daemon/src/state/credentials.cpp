// Persisting the sign-in held in memory: the token pair to the secure store
// (skipped while unchanged), the record to credentials.json and, with an
// active profile, into profiles.json under its key.
#include <algorithm>

#include "state/app_state.h"

namespace ormavel::daemon::state {

namespace {

// An empty summary field is stored as absent rather than as an empty string.
std::optional<std::string> non_empty(const std::string& text) {
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// Without a summary the record stays default-constructed. Organization fields and quota are copied
// as they are, and the other strings go through non_empty.
store::Credentials record_from(const std::optional<AccountSummary>& summary) {
  store::Credentials c;
  if (!summary) return c;
  c.subscriber_type = non_empty(summary->subscriber_type);
  c.subscriber_id = non_empty(summary->subscriber_id);
  c.subscriber_name = non_empty(summary->subscriber_name);
  c.organization_id = summary->organization_id;
  c.organization_name = summary->organization_name;
  c.quota_bytes = summary->quota_bytes;
  c.user_id = non_empty(summary->user_id);
  c.user_email = non_empty(summary->user_email);
  c.user_name = non_empty(summary->user_name);
  return c;
}

}  // namespace

// Requires the transition lock to be held already. The steps run in order: profile check, token
// pair, credentials.json, profiles.json. A failure returns at once, and the steps already done
// stay done.
std::expected<void, CredentialsPersistError> AppState::persist_credentials() const {
  require_held(LockRank::Transition);
  StateFields& f = *fields_;
  auto access = f.access_token_cell->get();
  auto refresh = f.refresh_token_cell->get();
  auto device_id = f.device_id.get();
  auto profile = active_profile_dir();

  // The cells may hold another subscriber's fresh sign-in; storing it under
  // the active profile's entries would replace that profile's own sign-in.
  if (token_profile() != profile) {
    return std::unexpected(CredentialsPersistError{CredentialsPersistError::SecureStorage{
        "the sign-in belongs to another subscriber profile"}});
  }

  // The secure store is written only when both tokens are present. With either one missing, the
  // file records are still written.
  if (access && refresh) {
    // The digest covers the profile and both tokens, so a change in any of them forces a new
    // store.
    auto digest = store::credentials_digest(profile, *access, *refresh);
    bool unchanged;
    {
      std::shared_lock lock(f.last_credentials_digest_mutex);
      unchanged = f.last_credentials_digest && *f.last_credentials_digest == digest;
    }
    if (!unchanged) {
      auto secure = secure_store();
      // With a profile, the tokens go to that subscriber's entries; otherwise they go to the
      // store's plain token pair.
      auto stored = profile ? secure->store_subscriber_tokens(*profile, *access, *refresh)
                            : secure->store_tokens(*access, *refresh);
      if (!stored) {
        return std::unexpected(CredentialsPersistError{CredentialsPersistError::SecureStorage{
            stored.error().message()}});
      }
      // The digest is updated only after a successful store, so a failed store is attempted again
      // on the next call.
      std::unique_lock lock(f.last_credentials_digest_mutex);
      f.last_credentials_digest = digest;
    }
  }

  store::Credentials record = record_from(f.account_summary.get());
  record.device_id = std::move(device_id);
  record.policy_cursor = f.policy_cursor.get();

  std::optional<store::ProfilesStore> profiles;
  if (profile) {
    // Profiles are loaded before credentials.json is written, so a failed load leaves both files
    // untouched.
    auto loaded = store::load_profiles(f.config);
    if (!loaded) return std::unexpected(CredentialsPersistError{loaded.error()});
    profiles = std::move(*loaded);
  }
  if (auto saved = store::save_credentials_file(f.config, record); !saved) {
    return std::unexpected(
        CredentialsPersistError{CredentialsPersistError::Write{store::kCredentialsLabel, saved.error()}});
  }
  if (profile) {
    // Adds or replaces the profile's entry with the same record that was just written to
    // credentials.json.
    profiles->profiles[*profile] = record;
    if (auto saved = store::save_profiles(f.config, *profiles); !saved) {
      return std::unexpected(
          CredentialsPersistError{CredentialsPersistError::Write{store::kProfilesLabel, saved.error()}});
    }
  }
  return {};
}

}  // namespace ormavel::daemon::state
