#include "api/handlers/status.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <shared_mutex>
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

// The greatest text by byte order; texts of one fixed-width time format
// compare as their times do.
std::optional<std::string> newest_last_backup(const std::vector<state::BackupSetData>& plans) {
  std::optional<std::string> newest;
  for (const auto& plan : plans) {
    if (!plan.last_backup) continue;
    if (!newest || !(*newest > *plan.last_backup)) newest = plan.last_backup;
  }
  return newest;
}

// Decimal digits after at most one leading "+"; the errors name what broke.
std::expected<std::uint64_t, std::string> parse_limit(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  const bool all_digits =
      !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!all_digits) return std::unexpected(std::string("invalid digit found in string"));
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return std::unexpected(std::string("number too large to fit in target type"));
  if (ec != std::errc() || end != digits.data() + digits.size())
    return std::unexpected(std::string("invalid digit found in string"));
  return value;
}

// What prepare refuses with, chosen while both locks are held.
std::optional<http::ServerResponse> prepare_refusal(const state::AppState& state) {
  state::StateFields& f = state.fields();
  {
    std::unique_lock pending(f.pending_device_auth.mutex);
    auto& waiting = f.pending_device_auth.value;
    if (waiting && waiting->expires_at <= f.options.clock->steady_now()) waiting.reset();
  }
  if (f.current_operation.get()) return error_response(409, ErrorCode::OperationBusy);
  if (f.pending_device_auth.get()) return error_response(409);
  if (f.access_token_cell->get()) {
    if (auto persisted = state.persist_credentials(); !persisted) {
      const std::string text = persisted.error().message();
      core::log_line(core::LogLevel::Error, kStatusLogTarget,
                     "Update refused, credentials could not be persisted: " + text);
      state.set_state_error(persisted.error());
      return error_response(500);
    }
  }
  return std::nullopt;
}

}  // namespace

ActivityView ActivityView::from(const state::ActivityRecord& record) {
  return ActivityView{record.id,        record.activity_type, record.message, record.params,
                      record.timestamp, record.backup_set_name};
}

std::expected<ActivityQuery, std::string> ActivityQuery::parse(std::string_view query) {
  ActivityQuery out;
  bool seen = false;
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
  state::StateFields& f = state.fields();
  StatusResponse out;
  out.authenticated = f.authenticated.get();
  {
    // Held while the rest is read, so the summary's fields belong together.
    std::shared_lock summary_lock(f.account_summary.mutex);
    const auto& summary = f.account_summary.value;
    out.current_operation = f.current_operation.get();
    const bool access_token = f.access_token_cell->get().has_value();
    const bool refresh_token = f.refresh_token_cell->get().has_value();
    {
      std::shared_lock plans(f.backup_sets.mutex);
      out.last_backup = newest_last_backup(f.backup_sets.value);
    }
    if (summary) {
      out.quota_used = summary->used_bytes;
      out.quota_total = summary->quota_bytes;
      if (!summary->user_id.empty() || !summary->user_email.empty() || !summary->user_name.empty()) {
        out.user = User{summary->user_id, summary->user_email, summary->user_name};
      }
      if (summary->organization_id) {
        out.organization =
            Organization{*summary->organization_id, summary->organization_name.value_or(""), summary->quota_bytes};
      }
      if (summary->retention_days_min || summary->retention_days_max) {
        out.subscription = SubscriptionStatus{summary->retention_days_min, summary->retention_days_max};
      }
    }
    out.reauth_required = f.reauth_required.load();
    out.state_error = state.state_error();
    out.connected = out.authenticated || access_token || refresh_token;
  }
  return out;
}

http::ServerResponse get_status_handler(const state::AppState& state) {
  return json_response(200, build_status_response(state));
}

http::ServerResponse sync_status_handler(const state::AppState& state) {
  auth::refresh_auth_state(state);
  return json_response(200, build_status_response(state));
}

http::ServerResponse prepare_update_handler(const state::AppState& state) {
  state::StateFields& f = state.fields();
  // No sync may run while the flag goes up, and no operation may start
  // between the busy check and the flag (the gate takes the transition lock).
  std::unique_lock sync(f.auth_sync_lock);
  auto transition = state.lock_transitions();
  std::optional<http::ServerResponse> refusal = prepare_refusal(state);
  if (!refusal) f.update_installing.store(true);
  transition.unlock();
  sync.unlock();
  return refusal ? std::move(*refusal) : error_response(204);
}

http::ServerResponse resume_update_handler(const state::AppState& state) {
  state.fields().update_installing.exchange(false);
  return http::ServerResponse::empty(204);
}

http::ServerResponse cancel_operation_handler(const state::AppState& state) {
  state::StateFields& f = state.fields();
  state.clear_run_queue();
  f.cancel_requested.exchange(true);
  f.state_changes.send(state::StateChange::Status);
  return json_response(200, SuccessResponse{true});
}

http::ServerResponse get_activity_handler(const state::AppState& state, std::string_view query) {
  auto parsed = ActivityQuery::parse(query);
  if (!parsed) return query_rejection(parsed.error());
  const std::uint64_t count = std::clamp<std::uint64_t>(parsed->limit.value_or(kDefaultActivityLimit), 1,
                                                        kMaxActivityLimit);
  std::vector<state::ActivityRecord> records;
  {
    std::shared_lock lock(state.fields().activities.mutex);
    const auto& log = state.fields().activities.value;
    records.assign(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(count, log.size())));
  }
  std::vector<ActivityView> views;
  views.reserve(records.size());
  for (const auto& record : records) views.push_back(ActivityView::from(record));
  return json_response(200, views);
}

}  // namespace ormavel::daemon::api::handlers
