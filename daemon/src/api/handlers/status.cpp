/*
 * Status, sync, update-mode, cancel and activity routes, each driving the shared state directly
 * and answering with a fixed record or status. The status record comes from a single state
 * snapshot, with user, organization and subscription included only when the account summary
 * supplies their data. The activity route parses at most one limit from the query, clamps it, and
 * maps each newest record to its view without the error code.
 */
#include "api/handlers/status.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "api/error_response.h"
#include "api/router.h"
#include "auth/sync.h"
#include "ormavel/core/log_seam.h"

namespace ormavel::daemon::api::handlers {

namespace http = core::http;

namespace {

constexpr std::string_view kStatusLogTarget = "ormavel_daemon::api::handlers::status";
constexpr std::uint64_t kDefaultActivityLimit = 50;
constexpr std::uint64_t kMaxActivityLimit = 200;

// Decimal digits after at most one leading "+"; the errors name what broke.
std::expected<std::uint64_t, std::string> parse_limit(std::string_view text) {
  // Traces: "" is empty, "+" and "-5" give invalid digit, "+5" gives 5, and a 20-digit value above
  // 2^64-1 is too large.
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  const bool all_digits =
      !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!all_digits) return std::unexpected(std::string("invalid digit found in string"));
  std::uint64_t value = 0;
  // from_chars for unsigned types rejects a leading '+', which is why the sign was removed above.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return std::unexpected(std::string("number too large to fit in target type"));
  if (ec != std::errc() || end != digits.data() + digits.size())
    return std::unexpected(std::string("invalid digit found in string"));
  return value;
}

}  // namespace

ActivityView ActivityView::from(const state::ActivityRecord& record) {
  return ActivityView{record.id,        record.activity_type, record.message, record.params,
                      record.timestamp, record.backup_set_name};
}

std::expected<ActivityQuery, std::string> ActivityQuery::parse(std::string_view query) {
  ActivityQuery out;
  bool seen = false;
  // Keys other than limit are skipped; a second limit fails even with the same value, but a bad
  // first value fails before the duplicate is seen.
  for (const auto& [key, value] : decode_query(query)) {
    if (key != "limit") continue;
    if (seen) return std::unexpected(std::string("duplicate field `limit`"));
    seen = true;
    auto limit = parse_limit(value);
    if (!limit) return std::unexpected(std::move(limit.error()));
    out.limit = *limit;
  }
  return out;
}

StatusResponse build_status_response(const state::AppState& state) {
  const state::StatusSnapshot snapshot = state.status_snapshot();
  StatusResponse out;
  out.authenticated = snapshot.authenticated;
  out.current_operation = snapshot.current_operation;
  out.last_backup = snapshot.last_backup;
  if (const auto& summary = snapshot.account_summary) {
    out.quota_used = summary->used_bytes;
    out.quota_total = summary->quota_bytes;
    // A user is sent only when at least one of id, email or name is non-empty.
    if (!summary->user_id.empty() || !summary->user_email.empty() || !summary->user_name.empty()) {
      out.user = User{summary->user_id, summary->user_email, summary->user_name};
    }
    // An organization needs an id; a missing name becomes empty and its quota is the account's
    // quota.
    if (summary->organization_id) {
      out.organization =
          Organization{*summary->organization_id, summary->organization_name.value_or(""), summary->quota_bytes};
    }
    // Either retention bound alone is enough to send the subscription, with the other left out.
    if (summary->retention_days_min || summary->retention_days_max) {
      out.subscription = SubscriptionStatus{summary->retention_days_min, summary->retention_days_max};
    }
  }
  out.reauth_required = snapshot.reauth_required;
  out.state_error = snapshot.state_error;
  // A held token counts even when not authenticated, so connected can be true while authenticated
  // is false.
  out.connected = snapshot.authenticated || snapshot.access_token_held || snapshot.refresh_token_held;
  return out;
}

http::ServerResponse get_status_handler(const state::AppState& state) {
  return json_response(200, build_status_response(state));
}

http::ServerResponse sync_status_handler(const state::AppState& state) {
  // The sync's result is ignored; the record shows whatever state the sync left.
  auth::refresh_auth_state(state);
  return json_response(200, build_status_response(state));
}

http::ServerResponse prepare_update_handler(const state::AppState& state) {
  auto entered = state.enter_update_mode();
  // Without a code the answer is the bare status with an empty body.
  if (entered) return error_response(204);
  switch (entered.error().kind) {
    case state::UpdateRefusal::Kind::OperationRunning:
      return error_response(409, ErrorCode::OperationBusy);
    case state::UpdateRefusal::Kind::SignInPending:
      return error_response(409);
    case state::UpdateRefusal::Kind::CredentialsNotSaved:
      // CredentialsNotSaved leaves the switch, falling through to the log and the 500 below.
      break;
  }
  core::log_line(core::LogLevel::Error, kStatusLogTarget,
                 "Update refused, credentials could not be persisted: " + entered.error().credentials->message());
  return error_response(500);
}

http::ServerResponse resume_update_handler(const state::AppState& state) {
  state.leave_update_mode();
  return http::ServerResponse::empty(204);
}

http::ServerResponse cancel_operation_handler(const state::AppState& state) {
  state.cancel_operations();
  return json_response(200, SuccessResponse{true});
}

http::ServerResponse get_activity_handler(const state::AppState& state, std::string_view query) {
  auto parsed = ActivityQuery::parse(query);
  if (!parsed) return query_rejection(parsed.error());
  // Absent gives 50, 0 becomes 1 and 1000 becomes 200.
  const std::uint64_t count = std::clamp<std::uint64_t>(parsed->limit.value_or(kDefaultActivityLimit), 1,
                                                        kMaxActivityLimit);
  // The count is at most 200, so the conversion to size_t loses nothing.
  const std::vector<state::ActivityRecord> records = state.newest_activities(static_cast<std::size_t>(count));
  std::vector<ActivityView> views;
  views.reserve(records.size());
  for (const auto& record : records) views.push_back(ActivityView::from(record));
  return json_response(200, views);
}

}  // namespace ormavel::daemon::api::handlers
