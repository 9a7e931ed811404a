// The JSON request bodies of the local API: the records, the reader that
// takes one from a request (content type, size limit, parse and decode in one
// pass) and the plain-text rejection of a body that cannot be taken.
// Everything here is stateless and safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ormavel/core/http/server.h"
#include "ormavel/core/json/record.h"
#include "store/guide.h"

namespace ormavel::daemon::api {

inline constexpr std::size_t MAX_JSON_BODY_BYTES = 2 * 1024 * 1024;

// Why a body could not be taken; answered as plain text, never as a JSON error body.
struct BodyRejection {
  enum class Kind { WrongContentType, TooLarge, ReadFailed, SyntaxError, DataError };
  Kind kind = Kind::WrongContentType;
  // TooLarge / ReadFailed: the buffering failure; SyntaxError / DataError: the
  // decoding failure with its field path and position.
  std::string detail;

  unsigned status() const;  // 415, 413, 400, 400, 422
  std::string message() const;
  core::http::ServerResponse to_response() const;
};

// True for "application/json" and "application/<anything>+json", letter case
// and parameters ignored; the header must be visible ASCII (blanks and tabs
// allowed) and parse as a media type.
bool is_json_content_type(std::optional<std::string_view> content_type);

namespace detail {
std::expected<void, BodyRejection> check_body(const core::http::ServerRequest& request);
BodyRejection decode_rejection(const core::json::Error& error);
}  // namespace detail

// The body as one JSON value of record type T; bytes after that value are not
// examined.
template <class T>
std::expected<T, BodyRejection> read_json_body(const core::http::ServerRequest& request) {
  if (auto checked = detail::check_body(request); !checked) return std::unexpected(checked.error());
  auto decoded = core::json::from_text<T>(request.body, {.ignore_trailing_bytes = true});
  if (!decoded) return std::unexpected(detail::decode_rejection(decoded.error()));
  return std::move(*decoded);
}

// As read_json_body, but any rejection gives no record.
template <class T>
std::optional<T> read_optional_json_body(const core::http::ServerRequest& request) {
  auto decoded = read_json_body<T>(request);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

struct ActivateProfileRequest {
  std::string namespace_;
};
struct AuthStartRequest {
  bool add_profile = false;
};
struct AuthPollRequest {
  std::string device_code;
};
struct BrowseRequest {
  std::string path;
};
struct ChecklistPayload {
  bool dismissed = false;
};

// The fields of a backup plan as the plan routes take them; the plan to
// change is named by the path, never by the body.
struct BackupSetFields {
  std::string name;
  std::vector<std::string> paths;
  std::vector<std::string> exclude_patterns;
  std::string schedule_type;
  std::optional<std::uint32_t> schedule_interval_minutes;
  std::optional<std::string> schedule_time;
  bool run_missed_schedule = false;
  std::uint32_t retention_days = 0;
};
struct CreateBackupSetData : BackupSetFields {};
struct UpdateBackupSetData : BackupSetFields {};

struct ImportRecoveryPhraseRequest {
  std::string phrase;
};
struct PreferredLanguagePayload {
  std::string preferred_language;
};
struct RestoreRequest {
  std::string snapshot_id;
  std::vector<std::string> paths;
  std::string target_path;
};

// The local API's view of the stored daemon settings; also the answer of
// GET /api/settings.
struct Settings {
  std::optional<float> bandwidth_limit_mbps;
  bool schedule_enabled = false;
  bool notifications_enabled = false;
  bool auto_start = false;
  std::uint8_t backup_hour = 0;
  std::uint8_t backup_minute = 0;
  std::string preferred_language;

  bool operator==(const Settings&) const = default;
};

struct WizardPayload {
  store::GuideStepState state = store::GuideStepState::Pending;
};

namespace detail {
namespace json = core::json;
template <class T>
constexpr auto backup_set_record(std::string_view name) {
  return json::record<T>(
      name, json::field("name", &T::name), json::field("paths", &T::paths),
      json::field("exclude_patterns", &T::exclude_patterns), json::field("schedule_type", &T::schedule_type),
      json::field("schedule_interval_minutes", &T::schedule_interval_minutes),
      json::field("schedule_time", &T::schedule_time),
      json::field("run_missed_schedule", &T::run_missed_schedule, {.defaulted = true}),
      json::field("retention_days", &T::retention_days));
}
}  // namespace detail

constexpr auto json_record(std::type_identity<ActivateProfileRequest>) {
  using T = ActivateProfileRequest;
  return core::json::record<T>("ActivateProfileRequest", core::json::field("namespace", &T::namespace_));
}
constexpr auto json_record(std::type_identity<AuthStartRequest>) {
  using T = AuthStartRequest;
  return core::json::record<T>("AuthStartRequest",
                               core::json::field("add_profile", &T::add_profile, {.defaulted = true}));
}
constexpr auto json_record(std::type_identity<AuthPollRequest>) {
  using T = AuthPollRequest;
  return core::json::record<T>("AuthPollRequest", core::json::field("device_code", &T::device_code));
}
constexpr auto json_record(std::type_identity<BrowseRequest>) {
  using T = BrowseRequest;
  return core::json::record<T>("BrowseRequest", core::json::field("path", &T::path));
}
constexpr auto json_record(std::type_identity<ChecklistPayload>) {
  using T = ChecklistPayload;
  return core::json::record<T>("ChecklistPayload", core::json::field("dismissed", &T::dismissed));
}
constexpr auto json_record(std::type_identity<CreateBackupSetData>) {
  return detail::backup_set_record<CreateBackupSetData>("CreateBackupSetData");
}
constexpr auto json_record(std::type_identity<UpdateBackupSetData>) {
  return detail::backup_set_record<UpdateBackupSetData>("UpdateBackupSetData");
}
constexpr auto json_record(std::type_identity<ImportRecoveryPhraseRequest>) {
  using T = ImportRecoveryPhraseRequest;
  return core::json::record<T>("ImportRecoveryPhraseRequest", core::json::field("phrase", &T::phrase));
}
constexpr auto json_record(std::type_identity<PreferredLanguagePayload>) {
  using T = PreferredLanguagePayload;
  return core::json::record<T>("PreferredLanguagePayload",
                               core::json::field("preferred_language", &T::preferred_language));
}
constexpr auto json_record(std::type_identity<RestoreRequest>) {
  using T = RestoreRequest;
  return core::json::record<T>("RestoreRequest", core::json::field("snapshot_id", &T::snapshot_id),
                               core::json::field("paths", &T::paths),
                               core::json::field("target_path", &T::target_path));
}
constexpr auto json_record(std::type_identity<Settings>) {
  using T = Settings;
  namespace json = core::json;
  return json::record<T>("Settings", json::field("bandwidth_limit_mbps", &T::bandwidth_limit_mbps),
                         json::field("schedule_enabled", &T::schedule_enabled),
                         json::field("notifications_enabled", &T::notifications_enabled),
                         json::field("auto_start", &T::auto_start), json::field("backup_hour", &T::backup_hour),
                         json::field("backup_minute", &T::backup_minute),
                         json::field("preferred_language", &T::preferred_language));
}
constexpr auto json_record(std::type_identity<WizardPayload>) {
  using T = WizardPayload;
  return core::json::record<T>("WizardPayload", core::json::field("state", &T::state));
}

}  // namespace ormavel::daemon::api
