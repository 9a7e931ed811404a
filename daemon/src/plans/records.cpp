/*
 * Builds the values the plan routes exchange. make_view copies a stored plan into its API view,
 * and parse_delete_query reads the delete route's remote flag. validate_backup_set trims,
 * deduplicates and checks a create or update body, and answers the first broken rule as a ready
 * 400 response. parse_hh_mm serves the daily-schedule check. Nothing here touches the application
 * state, though validation reads the file system.
 */
#include "plans/records.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "api/router.h"
#include "ormavel/core/scan/exclusions.h"
#include "ormavel/core/text/lower_case.h"
#include "ormavel/core/text/trim.h"
#include "ormavel/core/utf8_path.h"

namespace ormavel::daemon::plans {

namespace http = core::http;

namespace {

std::string trimmed(std::string_view text) { return std::string(core::text::trim(text)); }

http::ServerResponse invalid(std::string_view message) { return api::json_error(400, message); }

}  // namespace

// Aggregate initialisation, so the order of these members must follow BackupSetView's declaration.
// Stored fields not listed here are dropped from the view.
BackupSetView make_view(state::BackupSetData plan) {
  return {std::move(plan.id),
          std::move(plan.remote_backup_set_id),
          std::move(plan.name),
          std::move(plan.paths),
          std::move(plan.exclude_patterns),
          std::move(plan.schedule_type),
          plan.schedule_interval_minutes,
          std::move(plan.schedule_time),
          plan.run_missed_schedule,
          plan.retention_days,
          std::move(plan.last_backup),
          std::move(plan.status),
          plan.paused,
          plan.total_size,
          plan.file_count,
          std::move(plan.last_manifest_hash),
          plan.is_org_mandated,
          std::move(plan.org_policy_id),
          plan.org_policy_version};
}

// Keys other than remote are ignored. An absent remote keeps the default true, so a delete with no
// query also deletes the cloud set. A second remote fails even when it repeats the same value.
// Values are case-sensitive, so "True" is refused.
std::expected<DeleteBackupSetQuery, std::string> parse_delete_query(std::string_view query) {
  DeleteBackupSetQuery out;
  bool seen = false;
  for (const auto& [key, value] : api::decode_query(query)) {
    if (key != "remote") continue;
    if (seen) return std::unexpected("duplicate field `remote`");
    seen = true;
    if (value == "true") {
      out.remote = true;
    } else if (value == "false") {
      out.remote = false;
    } else {
      return std::unexpected("remote: provided string was not `true` or `false`");
    }
  }
  return out;
}

// Each part takes at most two digits and is checked against its limit. "7:05" gives (7, 5), "12:5"
// gives (12, 5) and "24:00" fails on the hour. "123:00" fails because the third digit sits where
// the colon must be.
std::optional<std::pair<unsigned, unsigned>> parse_hh_mm(std::string_view text) {
  const auto number = [&](std::size_t& at, unsigned limit) -> std::optional<unsigned> {
    unsigned value = 0;
    std::size_t digits = 0;
    while (at < text.size() && digits < 2 && text[at] >= '0' && text[at] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
      ++at;
      ++digits;
    }
    if (digits == 0 || value > limit) return std::nullopt;
    return value;
  };
  std::size_t at = 0;
  const auto hour = number(at, 23);
  if (!hour || at >= text.size() || text[at] != ':') return std::nullopt;
  ++at;
  const auto minute = number(at, 59);
  if (!minute || at != text.size()) return std::nullopt;
  return std::pair{*hour, *minute};
}

// Normalising comes first, then the checks run in this order: patterns, name, paths, schedule,
// retention and finally the file system. The error reported is the first rule broken in that
// order.
std::expected<ValidatedBackupSet, http::ServerResponse> validate_backup_set(api::BackupSetFields fields,
                                                                            std::uint32_t continuous_interval_minutes) {
  ValidatedBackupSet out;
  out.name = trimmed(fields.name);
  // Blank entries are dropped, and duplicates are judged by their lower-cased text while the first
  // spelling is kept. "/Data" followed by "/data" leaves only "/Data".
  std::vector<std::string> folded;
  for (const auto& path : fields.paths) {
    std::string t = trimmed(path);
    if (t.empty()) continue;
    std::string lower = core::text::lower_case(t);
    if (std::find(folded.begin(), folded.end(), lower) != folded.end()) continue;
    folded.push_back(std::move(lower));
    out.paths.push_back(std::move(t));
  }
  for (const auto& pattern : fields.exclude_patterns) {
    std::string t = trimmed(pattern);
    if (!t.empty()) out.exclude_patterns.push_back(std::move(t));
  }
  // The type is trimmed but not lower-cased, so "Daily" fails the type check.
  out.schedule_type = trimmed(fields.schedule_type);
  std::optional<std::string> time;
  if (fields.schedule_time) {
    std::string t = trimmed(*fields.schedule_time);
    if (!t.empty()) time = std::move(t);
  }

  for (const auto& pattern : out.exclude_patterns) {
    if (!core::scan::GlobPattern::compile(pattern)) {
      return std::unexpected(invalid("An exclusion pattern is invalid. Check the pattern and try again."));
    }
  }
  if (out.name.empty()) return std::unexpected(invalid("Backup set name is required"));
  if (out.paths.empty()) return std::unexpected(invalid("At least one backup path is required"));
  const std::string& type = out.schedule_type;
  // out starts default-constructed, so fields a type does not use keep ValidatedBackupSet's
  // defaults even when the request sent values for them. Manual sets neither interval nor time.
  if (type == "manual") {
  } else if (type == "continuous") {
    // Continuous takes its interval from the daemon's configuration and ignores the request's
    // value.
    out.schedule_interval_minutes = continuous_interval_minutes;
  } else if (type == "interval" || type == "periodic") {
    // An absent interval means 60 minutes. Zero or anything above 20160 fails.
    const std::uint32_t minutes = fields.schedule_interval_minutes.value_or(60);
    if (minutes < 1 || minutes > 20160) {
      return std::unexpected(invalid("Interval schedule must be between 1 and 20160 minutes (2 weeks)"));
    }
    out.schedule_interval_minutes = minutes;
  } else if (type == "daily") {
    if (!time) return std::unexpected(invalid("Daily schedule requires a time in HH:MM format"));
    if (!parse_hh_mm(*time)) return std::unexpected(invalid("Daily schedule time must be in HH:MM format"));
    out.schedule_time = std::move(time);
    out.run_missed_schedule = fields.run_missed_schedule;
  } else {
    return std::unexpected(invalid("Schedule type must be manual, continuous, interval, daily, or periodic"));
  }
  // Both ends of the range are allowed: 1 and 3650 pass, while 0 and 3651 fail.
  if (fields.retention_days < 1 || fields.retention_days > 3650) {
    return std::unexpected(invalid("Retention days must be between 1 and 3650"));
  }
  out.retention_days = fields.retention_days;
  // Paths are checked in order, so the first bad path is the one named in the error. A status
  // error, such as denied access, is reported as the path not existing.
  for (const auto& path : out.paths) {
    // A relative path would name a folder below the daemon's working folder, which means nothing to the user.
    // The request's text is UTF-8; a plain string would be read in the ANSI code page on Windows.
    const std::filesystem::path folder = core::path_from_utf8(path);
    if (!folder.is_absolute()) {
      return std::unexpected(invalid("Backup path must be an absolute path: " + path));
    }
    std::error_code ec;
    const auto status = std::filesystem::status(folder, ec);
    if (ec || !std::filesystem::exists(status)) {
      return std::unexpected(invalid("Backup path does not exist: " + path));
    }
  }
  return out;
}

http::ServerResponse plan_error(unsigned status, core::json::Value::Object sorted_fields) {
  return api::json_response(status, core::json::Value(std::move(sorted_fields)));
}

}  // namespace ormavel::daemon::plans
