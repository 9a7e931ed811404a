/*
 * Parses RFC 3339 timestamps from restore-point records and decides which of a plan's local
 * records to delete. `parse_rfc3339_seconds` checks the fixed text layout and gives whole UTC
 * seconds plus a fraction. `parse_rfc3339` narrows that to the nanosecond system clock.
 * `select_retained_snapshots` applies the organisation's keep counts. `prune_local_snapshots`
 * picks either that or the plan's age cutoff, then removes the chosen record folders one by one.
 */
#include "backup/retention.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "backup/backup_run.h"
#include "snapshots/local_store.h"
#include "ormavel/core/log_seam.h"
#include "store/layout.h"

namespace ormavel::daemon::backup {
namespace {

namespace fs = std::filesystem;
using TimePoint = std::chrono::system_clock::time_point;

// Reads exactly `count` characters at `at` as a decimal int; fails when the text is too short or
// `from_chars` stops before the end of that span.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  const auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + count, out);
  return ec == std::errc{} && end == text.data() + at + count;
}

// The UTC calendar key, "YYYY-MM-DD" or "YYYY-MM", that groups records by day or month. Flooring
// to days keeps times before 1970 on their own date rather than the next one.
std::string utc_key(TimePoint time, bool with_day) {
  const auto ymd = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(time));
  return with_day ? fmt::format("{:04}-{:02}-{:02}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()))
                  : fmt::format("{:04}-{:02}", int(ymd.year()), unsigned(ymd.month()));
}

}  // namespace

// Fixed positions 0–18 hold "YYYY-MM-DD?HH:MM:SS". The length check of at least 20 guarantees one
// more character for the offset, so the indexed reads below stay in bounds.
std::optional<Rfc3339Time> parse_rfc3339_seconds(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') ||
      !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
      !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::chrono::nanoseconds fraction{0};
  // Each fraction digit adds digit × scale nanoseconds, starting at 10^8: ".25" gives 200,000,000
  // + 50,000,000 = 250,000,000 ns. After nine digits the scale reaches 0, so any further digits
  // are accepted but add nothing.
  if (at < text.size() && text[at] == '.') {
    std::int64_t scale = 100'000'000;
    std::size_t end = ++at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
      fraction += std::chrono::nanoseconds((text[end] - '0') * scale);
      scale /= 10;
      ++end;
    }
    if (end == at) return std::nullopt;
    at = end;
  }
  std::chrono::minutes offset{0};
  // "Z" is accepted only as the last character; otherwise exactly "+HH:MM" or "-HH:MM" must end
  // the text.
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z') && at + 1 == text.size()) {
  } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
    int oh = 0, om = 0;
    if (!digits(text, at + 1, 2, oh) || !digits(text, at + 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    // The offset is subtracted to get UTC: 12:00:00+02:00 gives offset +120 min and 10:00:00 UTC.
    offset = std::chrono::minutes(oh * 60 + om) * (text[at] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(unsigned(month)),
                                        std::chrono::day(unsigned(day))};
  // `ok()` rejects impossible dates such as month 13 or 30 February. Second 60 is allowed and
  // simply rolls into the next minute through the addition.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  return Rfc3339Time{std::chrono::sys_seconds(std::chrono::sys_days(ymd)) + std::chrono::hours(hour) +
                         std::chrono::minutes(minute) + std::chrono::seconds(second) - offset,
                     fraction};
}

std::optional<TimePoint> parse_rfc3339(std::string_view text) {
  const auto parsed = parse_rfc3339_seconds(text);
  if (!parsed) return std::nullopt;
  // The clock counts nanoseconds in 64 bits: years past 2262 (or before 1677) do not fit.
  using Seconds = std::chrono::seconds;
  // One second of margin on each side leaves room for the fraction (always under 1 s) added below
  // without overflowing the clock's duration.
  constexpr auto kMax = std::chrono::duration_cast<Seconds>(TimePoint::duration::max()) - Seconds(1);
  constexpr auto kMin = std::chrono::duration_cast<Seconds>(TimePoint::duration::min()) + Seconds(1);
  const Seconds since = parsed->seconds.time_since_epoch();
  if (since > kMax || since < kMin) return std::nullopt;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(since)) +
         std::chrono::duration_cast<TimePoint::duration>(parsed->fraction);
}

// Returns the ids to prune, not the kept ones: every record whose id is never marked as retained.
std::set<std::string> select_retained_snapshots(const std::vector<store::SnapshotMetadata>& records,
                                                const core::api::RetentionPolicy& retention) {
  if (!retention.keep_last && !retention.keep_daily && !retention.keep_monthly) return {};
  std::set<std::string> retained;
  std::vector<std::pair<TimePoint, const store::SnapshotMetadata*>> timed;
  // A record whose time does not parse is marked retained at once and never enters the count
  // rules.
  for (const auto& record : records) {
    if (const auto time = parse_rfc3339(record.created_at)) {
      timed.emplace_back(*time, &record);
    } else {
      retained.insert(record.id);
    }
  }
  // Newest first. The stable sort keeps records with equal times in their input order.
  std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::set<std::string> days, months;
  for (std::size_t i = 0; i < timed.size(); ++i) {
    const auto& [time, record] = timed[i];
    if (retention.keep_last && i < *retention.keep_last) retained.insert(record->id);
    // A record counts for the daily rule only as the first (newest) record of a day not yet seen,
    // and only while fewer than `keep_daily` days are taken. With keep_daily 2 and records from
    // days A, A, B, C, the first A and B are kept, the second A is not, and C is not because both
    // slots are used. A count of 0 keeps nothing by that rule.
    if (retention.keep_daily && *retention.keep_daily > 0 && days.size() < *retention.keep_daily &&
        days.insert(utc_key(time, true)).second) {
      retained.insert(record->id);
    }
    if (retention.keep_monthly && *retention.keep_monthly > 0 && months.size() < *retention.keep_monthly &&
        months.insert(utc_key(time, false)).second) {
      retained.insert(record->id);
    }
  }
  // Pruning goes by id, so if one record with a given id is retained, every record with that id is
  // kept.
  std::set<std::string> pruned;
  for (const auto& record : records) {
    if (!retained.contains(record.id)) pruned.insert(record.id);
  }
  return pruned;
}

void prune_local_snapshots(const state::AppState& state, const state::BackupSetData& plan, TimePoint now) {
  auto records = snapshots::list_snapshot_metadata(state, plan.id);
  // If listing fails, a warning is logged and nothing is removed.
  if (!records) {
    core::log_line(core::LogLevel::Warn, kLogTarget,
                   fmt::format("Failed to inspect snapshots for retention: {}", records.error().message()));
    return;
  }
  std::vector<std::string> doomed;
  // The age rule applies when the plan has no organisation retention, or when the plan overrides
  // it; otherwise the organisation's counts decide.
  if (!plan.org_policy_retention || plan.org_policy_retention_overridden) {
    // Days of exactly 86,400 s; a cutoff before the clock's range keeps everything.
    const auto span = std::chrono::seconds(std::int64_t{plan.retention_days} * 86'400);
    // The seconds between the clock's minimum and `now`. When the span is at least that large,
    // `now - span` would fall out of range, so the function returns without pruning. For example,
    // retention_days 30 gives a span of 2,592,000 s and a cutoff 30 days before `now`.
    const auto room = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch() -
                      std::chrono::ceil<std::chrono::seconds>(TimePoint::min()).time_since_epoch();
    if (room <= span) return;
    const TimePoint cutoff = now - span;
    for (const auto& record : *records) {
      const auto time = parse_rfc3339(record.created_at);
      // Records with an unreadable time are never doomed here. With retention_days 0 the cutoff is
      // `now`, so every readable record older than `now` goes.
      if (time && *time < cutoff) doomed.push_back(record.id);
    }
  } else {
    const auto pruned = select_retained_snapshots(*records, *plan.org_policy_retention);
    doomed.assign(pruned.begin(), pruned.end());
  }
  for (const auto& id : doomed) {
    auto dir = store::snapshot_dir(state.config(), state.fields().cells, plan.id);
    // The snapshot folder is looked up again for each id. An id is skipped silently when that
    // lookup fails or when `store::is_path_component` rejects it.
    if (!dir || !store::is_path_component(id)) continue;
    std::error_code ec;
    const fs::path target = *dir / id;
    // A target that does not exist is reported as a no-such-file warning rather than passed over.
    // Any failure only logs, and the loop goes on to the next id.
    if (!fs::exists(target, ec)) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    if (!ec) fs::remove_all(target, ec);
    if (ec) {
      core::log_line(core::LogLevel::Warn, kLogTarget,
                     fmt::format("Failed to prune snapshot {}: {}", id, ec.message()));
    }
  }
}

}  // namespace ormavel::daemon::backup
