/*
 * Builds and serves the daemon's shared state. create loads the profiles, picks the credentials
 * and their tokens, then loads the chosen profile's plans, activities, guide and master key, plus
 * the settings and the local API token; any failed load returns its error instead of a state.
 * Changes reach subscribers through ChangeBroadcast. A thread that holds the transition lock,
 * recorded per thread by TransitionGuard, has its announcements queued, and they are sent only
 * after the guard releases the lock. Most remaining methods forward to the store's cell helpers or
 * read one field under its mutex.
 */
#include "state/app_state.h"

#include <chrono>

#include <fmt/format.h>

#include "ormavel/core/auth/local_api_token.h"
#include "ormavel/core/log_seam.h"
#include "store/profile_secrets.h"
#include "store/layout.h"
#include "store/record_file.h"

namespace ormavel::daemon::state {

namespace {

void warn(std::string_view message) { core::log_line(core::LogLevel::Warn, store::kStateLogTarget, message); }

// The account summary that start-up rebuilds from stored credentials.
std::optional<AccountSummary> summary_from(const store::Credentials& c) {
  AccountSummary s;
  // Subscriber fields fall back to organization fields, and the name falls back further to the
  // user name. For example, with only organization_id "o1" set, the type is "organization" and the
  // id is "o1".
  s.subscriber_type = c.subscriber_type.value_or(c.organization_id ? "organization" : "");
  s.subscriber_id = c.subscriber_id ? *c.subscriber_id : c.organization_id.value_or("");
  s.subscriber_name = c.subscriber_name   ? *c.subscriber_name
                      : c.organization_name ? *c.organization_name
                                            : c.user_name.value_or("");
  // There is no summary when the user id, the user email and the subscriber id are all missing.
  if (!c.user_id && !c.user_email && s.subscriber_id.empty()) return std::nullopt;
  s.user_id = c.user_id.value_or("");
  s.user_email = c.user_email.value_or("");
  s.user_name = c.user_name.value_or("");
  // Organization fields are filled only for the organization type and stay empty otherwise.
  if (s.subscriber_type == "organization") {
    s.organization_id = c.organization_id.value_or("");
    s.organization_name = c.organization_name.value_or("");
  }
  s.quota_bytes = c.quota_bytes.value_or(0);
  return s;
}

}  // namespace

namespace {
// The state whose transition lock this thread holds, if any.
thread_local const StateFields* transition_holder = nullptr;
}  // namespace

// The subscriber list is copied under the mutex and called after the mutex is released. A
// subscriber can therefore subscribe again without deadlocking, and the shared_ptr copies keep
// each callable alive for its call.
void ChangeBroadcast::send(StateChange change) const {
  std::vector<std::shared_ptr<const Subscriber>> subscribers;
  {
    std::lock_guard lock(mutex_);
    subscribers = subscribers_;
  }
  for (const auto& s : subscribers) (*s)(change);
}

void ChangeBroadcast::subscribe(Subscriber subscriber) {
  auto shared = std::make_shared<const Subscriber>(std::move(subscriber));
  std::lock_guard lock(mutex_);
  subscribers_.push_back(std::move(shared));
}

// The previous holder is saved so that unlocking restores it. This thread is published as holder
// only after the lock is taken.
TransitionGuard::TransitionGuard(StateFields& fields) : fields_(&fields), outer_holder_(transition_holder) {
  fields.transition_lock.lock();
  transition_holder = &fields;
}

// The moved-from guard is left with a null fields_, so its destructor does nothing and only the
// new guard unlocks.
TransitionGuard::TransitionGuard(TransitionGuard&& other) noexcept
    : fields_(std::exchange(other.fields_, nullptr)), outer_holder_(other.outer_holder_) {}

TransitionGuard::~TransitionGuard() { unlock(); }

// A second call finds fields_ null and returns. The queued changes are taken and the holder is
// reset before the lock is released, then sent afterwards. Subscribers thus run outside the lock,
// and any change they announce is sent at once rather than queued.
void TransitionGuard::unlock() {
  StateFields* fields = std::exchange(fields_, nullptr);
  if (fields == nullptr) return;
  std::vector<StateChange> changes = std::exchange(fields->deferred_changes, {});
  transition_holder = outer_holder_;
  fields->transition_lock.unlock();
  for (StateChange change : changes) fields->state_changes.send(change);
}

void AppState::announce(StateChange change) const {
  // The comparison is against this state's fields, so holding another state's transition lock does
  // not defer anything here.
  if (transition_holder == fields_.get()) {
    fields_->deferred_changes.push_back(change);
  } else {
    fields_->state_changes.send(change);
  }
}

void AppState::subscribe_changes(ChangeBroadcast::Subscriber subscriber) const {
  fields_->state_changes.subscribe(std::move(subscriber));
}

// Example: 1.5 s before the epoch gives secs -1 and frac -500000000. The adjustment makes that
// secs -2 and frac 500000000, printed as 1969-12-31T23:59:58.500+00:00.
std::string rfc3339_utc(core::Clock::WallTime time) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(time.time_since_epoch()).count();
  auto secs = ns / 1'000'000'000;
  auto frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const sys_seconds whole{seconds(secs)};
  const sys_days day = floor<days>(whole);
  const year_month_day date{day};
  const hh_mm_ss clock{whole - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(date.year()), unsigned(date.month()),
                                unsigned(date.day()), clock.hours().count(), clock.minutes().count(),
                                clock.seconds().count());
  // The fraction uses the fewest of 3, 6 or 9 digits that hold it exactly, and is omitted when
  // zero. For example, 1200000 ns prints as .001200.
  if (frac != 0) {
    if (frac % 1'000'000 == 0) {
      out += fmt::format(".{:03}", frac / 1'000'000);
    } else if (frac % 1'000 == 0) {
      out += fmt::format(".{:06}", frac / 1'000);
    } else {
      out += fmt::format(".{:09}", frac);
    }
  }
  return out + "+00:00";
}

std::expected<AppState, StateError> AppState::create(const core::config::Config& config, StateOptions options) {
  // The flag is only logged; nothing here passes it to the client options, which take only the
  // timeout.
  if (!config.server.verify_tls) {
    warn("verify_tls=false was ignored because certificate bypass is disabled in release builds");
  }
  auto http_options = options.http;
  http_options.timeout = std::chrono::seconds(config.server.timeout_seconds);
  auto fields = std::make_shared<StateFields>();
  StateFields& f = *fields;
  f.config = config;
  f.client = core::http::Client(http_options);
  // If no factory is given, the default opens the platform store under the keyring service name.
  if (!options.open_secure_store) {
    options.open_secure_store = [] {
      return std::make_shared<store::SecretEntries>(platform::open_secure_store(), store::keyring_service_name());
    };
  }
  if (options.clock == nullptr) options.clock = &core::system_clock();
  f.options = std::move(options);
  const store::Config& sc = f.config;
  // One secure store serves every token and key load that follows.
  auto secure = f.options.open_secure_store();

  auto profiles = store::load_profiles(sc);
  if (!profiles) return std::unexpected(profiles.error());

  std::optional<store::Credentials> chosen;
  // The active profile is chosen only if its entry exists and its tokens are present. A failed
  // token read aborts start-up, while absent tokens fall back to the credentials file.
  if (profiles->active) {
    if (auto entry = profiles->profiles.find(*profiles->active); entry != profiles->profiles.end()) {
      auto tokens = store::load_profile_tokens(*secure, entry->first);
      if (!tokens) return std::unexpected(tokens.error());
      if (*tokens) chosen = entry->second;
    }
  }
  if (!chosen) {
    auto path = store::credentials_path(sc);
    if (!path) return std::unexpected(path.error());
    auto loaded = store::load_record_file<store::Credentials>(*path);
    if (!loaded) return std::unexpected(loaded.error());
    chosen = std::move(*loaded);
  }

  std::optional<std::string> profile;
  // A profile folder name exists only when the credentials carry both a subscriber type and a
  // subscriber id.
  if (chosen && chosen->subscriber_type && chosen->subscriber_id) {
    profile = store::profile_dir_name(*chosen->subscriber_type, *chosen->subscriber_id);
  }

  std::optional<store::TokenPair> tokens;
  if (chosen) {
    std::expected<std::optional<store::TokenPair>, StateError> loaded;
    // Profile tokens are tried first, and the legacy entry only when they are absent. Without a
    // profile, only the legacy entry is read.
    if (profile) {
      loaded = store::load_profile_tokens(*secure, *profile);
      if (loaded && !*loaded) loaded = store::load_legacy_tokens(*secure);
    } else {
      loaded = store::load_legacy_tokens(*secure);
    }
    if (!loaded) return std::unexpected(loaded.error());
    tokens = std::move(*loaded);
  }

  // Per-profile data loads only with a profile. Any failure returns the error, so no partly loaded
  // state is ever returned.
  if (profile) {
    auto plans = store::load_backup_sets(sc, profile);
    if (!plans) return std::unexpected(plans.error());
    f.backup_sets.value = std::move(*plans);
    auto activities = store::load_activities(sc, profile);
    if (!activities) return std::unexpected(activities.error());
    f.activities.value = std::move(*activities);
    auto guide = store::load_guide(sc, *profile);
    if (!guide) return std::unexpected(guide.error());
    f.guide.value = std::move(*guide);
    auto key = store::load_subscriber_master_key(*secure, *profile);
    if (!key) return std::unexpected(key.error());
    f.master_key.value = std::move(*key);
  }

  auto settings = store::load_settings(sc);
  if (!settings) return std::unexpected(settings.error());
  f.settings.value = std::move(*settings);

  auto data_dir = store::resolve_data_dir(sc);
  if (!data_dir) return std::unexpected(data_dir.error());
  auto token = core::auth::ensure_local_api_token(*data_dir);
  if (!token) {
    // The token's error is reduced to its message, wrapped as an IoError of kind other.
    return std::unexpected(StateError{StateError::LocalApiToken{core::IoError::other(token.error().message())}});
  }
  f.local_api_token = std::move(*token);

  if (chosen) f.account_summary.value = summary_from(*chosen);
  if (tokens) {
    f.access_token_cell->set(tokens->access_token);
    f.refresh_token_cell->set(tokens->refresh_token);
  }
  f.device_id.value = chosen ? chosen->device_id : std::nullopt;
  // This starts at the configured port; run_daemon later replaces it with the port actually bound.
  f.api_port.value = config.daemon.port;
  f.policy_cursor.value = chosen ? chosen->policy_cursor : 0;
  f.cells.profile_dir = profile;
  f.token_profile = profile;
  // This marks credentials that were found without a profile folder name.
  f.legacy_migration_pending = chosen.has_value() && !profile.has_value();
  return AppState(std::move(fields));
}

std::optional<std::string> AppState::state_error() const { return store::state_error(fields_->cells); }

void AppState::set_state_error(const CredentialsPersistError& error) const {
  store::set_state_error(fields_->cells, error);
}

void AppState::set_state_error(const StateError& error) const { store::set_state_error_from(fields_->cells, error); }

void AppState::clear_state_error() const { store::clear_state_error(fields_->cells); }

std::optional<std::string> AppState::active_profile_dir() const { return store::active_profile_dir(fields_->cells); }

void AppState::clear_run_queue() const { store::clear_run_queue(fields_->cells); }

void AppState::enqueue_run(std::string id) const {
  std::lock_guard lock(fields_->cells.run_queue_mutex);
  // Ids are appended without any check, so the same plan can be queued more than once.
  fields_->cells.run_queue.set_ids.push_back(std::move(id));
}

std::optional<std::string> AppState::next_queued_run(const std::optional<std::string>& profile) const {
  return store::next_queued_run(fields_->cells, profile);
}

void AppState::replace_run_queue(std::optional<std::string> owner, std::vector<std::string> ids) const {
  store::replace_run_queue(fields_->cells, std::move(owner), std::move(ids));
}

std::expected<std::filesystem::path, core::IoError> AppState::data_dir_path(const core::config::Config& config) {
  return store::data_dir_path(config);
}

std::optional<std::string> AppState::token_profile() const {
  std::lock_guard lock(fields_->token_profile_mutex);
  return fields_->token_profile;
}

void AppState::set_token_profile(std::optional<std::string> profile) const {
  std::lock_guard lock(fields_->token_profile_mutex);
  fields_->token_profile = std::move(profile);
}

bool AppState::holds_tokens() const {
  // The result is true when either token alone is present, for example only a refresh token.
  return fields_->access_token_cell->get().has_value() || fields_->refresh_token_cell->get().has_value();
}

std::uint16_t AppState::api_port() const { return fields_->api_port.get(); }

void AppState::set_api_port(std::uint16_t port) const { fields_->api_port.set(port); }

// The factory runs on each call; the default one builds a new SecretEntries every time.
std::shared_ptr<store::SecretEntries> AppState::secure_store() const { return fields_->options.open_secure_store(); }

}  // namespace ormavel::daemon::state
