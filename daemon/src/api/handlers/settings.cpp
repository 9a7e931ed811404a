/*
 * Settings routes: check a submitted Settings against the time, bandwidth and language rules,
 * convert it to the stored DaemonSettings, store it, and answer. Conversions between the two
 * records copy the fields in the same positional order. A full update replaces the whole record,
 * while a language change edits only that field of the stored record.
 */
#include "api/handlers/settings.h"

#include <cmath>
#include <string>

#include "api/router.h"
#include "ormavel/core/log_seam.h"

namespace ormavel::daemon::api::handlers {

namespace http = core::http;

namespace {

constexpr std::string_view kTimeInvalid = "Backup schedule time is invalid";
constexpr std::string_view kBandwidthInvalid = "Bandwidth limit must be a positive number";
constexpr std::string_view kBandwidthOutOfRange = "Bandwidth limit must be between 0.001 and 100000 MB/s";
// The pacing holds no rate below 1,000 bytes per second, and a limit above 100 GB/s limits nothing.
constexpr float kMinBandwidthMbps = 0.001f;
constexpr float kMaxBandwidthMbps = 100'000.0f;
constexpr std::string_view kLanguageInvalid = "Preferred language must be one of en, sk, or cs";

bool supported_language(std::string_view language) {
  // Exact, case-sensitive match, so "EN" or "en-US" is refused.
  return language == "en" || language == "sk" || language == "cs";
}

Settings view_of(const state::DaemonSettings& s) {
  // Positional initialisation: both records must keep their members in this order, or values land
  // in the wrong fields.
  return Settings{s.bandwidth_limit_mbps, s.schedule_enabled, s.notifications_enabled, s.auto_start,
                  s.backup_hour,          s.backup_minute,    s.preferred_language};
}

state::DaemonSettings record_of(const Settings& s) {
  return state::DaemonSettings{s.bandwidth_limit_mbps, s.schedule_enabled, s.notifications_enabled, s.auto_start,
                               s.backup_hour,          s.backup_minute,    s.preferred_language};
}

}  // namespace

std::optional<std::string_view> settings_rule_broken(const Settings& settings) {
  // Only upper bounds are checked here; 23:59 passes and 24:00 is refused.
  if (settings.backup_hour > 23 || settings.backup_minute > 59) return kTimeInvalid;
  // NaN, infinity, zero and negative values get the "positive number" message before the range
  // check, so 0 is invalid while 0.0005 is out of range. An absent limit skips both checks.
  if (const auto& limit = settings.bandwidth_limit_mbps; limit && !(std::isfinite(*limit) && *limit > 0)) {
    return kBandwidthInvalid;
  }
  if (const auto& limit = settings.bandwidth_limit_mbps;
      limit && (*limit < kMinBandwidthMbps || *limit > kMaxBandwidthMbps)) {
    return kBandwidthOutOfRange;
  }
  if (!supported_language(settings.preferred_language)) return kLanguageInvalid;
  return std::nullopt;
}

http::ServerResponse get_settings_handler(const state::AppState& state) {
  return json_response(200, view_of(state.current_settings()));
}

http::ServerResponse update_settings_handler(const state::AppState& state, const Settings& settings) {
  core::log_line(core::LogLevel::Info, kSettingsLogTarget, "Updating settings");
  if (auto broken = settings_rule_broken(settings)) return json_error(400, *broken);
  // A failed write returns before any activity is recorded.
  if (auto stored = state.store_settings(record_of(settings)); !stored) return json_error(500, stored.error());
  state.record_activity(state::ActivityType::SettingsUpdated, "Settings updated", {}, std::nullopt);
  // The answer echoes the request's values rather than reading back what was stored.
  return json_response(200, settings);
}

http::ServerResponse set_language_handler(const state::AppState& state, const PreferredLanguagePayload& payload) {
  if (!supported_language(payload.preferred_language)) return json_error(400, kLanguageInvalid);
  // The lambda edits the current stored record, so every field except the language keeps its
  // stored value.
  auto stored = state.update_settings(
      [&](state::DaemonSettings& record) { record.preferred_language = payload.preferred_language; });
  if (!stored) return json_error(500, stored.error());
  return json_response(200, PreferredLanguagePayload{stored->preferred_language});
}

}  // namespace ormavel::daemon::api::handlers
