/*
 * Converts RFC 3339 text to and from system_clock time points, and turns the shared JSON decoder's
 * results into expected values that carry the error message as text. The Timestamp codec reads
 * through parse_utc_time and writes through format_utc_time, so every Timestamp field in these
 * records uses this form.
 */
#include "update/update_records.h"

#include <fmt/chrono.h>
#include <fmt/core.h>

namespace ormavel::ui::update {
namespace {

// Reads exactly count decimal digits starting at position at; it fails if the span runs past the
// end or holds a non-digit. Callers ask for two or four digits, so the int cannot overflow.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

// Writes the shortest fraction of 3, 6 or 9 digits that loses nothing. For example, 1500000 ns is
// not a whole number of milliseconds but is 1500 µs, so it is written as ".001500". A zero
// fraction is omitted.
std::string format_utc_time(UtcTime time) {
  using namespace std::chrono;
  const auto nanos = duration_cast<nanoseconds>(time.time_since_epoch());
  // floor rather than truncation keeps the fraction non-negative for times before the epoch; -0.5
  // s becomes second -1 plus 500 ms.
  const auto whole = floor<seconds>(nanos);
  const auto fraction = (nanos - whole).count();
  std::string text = fmt::format("{:%Y-%m-%dT%H:%M:%S}", sys_seconds{whole});
  if (fraction != 0 && fraction % 1'000'000 == 0) {
    text += fmt::format(".{:03}", fraction / 1'000'000);
  } else if (fraction != 0 && fraction % 1'000 == 0) {
    text += fmt::format(".{:06}", fraction / 1'000);
  } else if (fraction != 0) {
    text += fmt::format(".{:09}", fraction);
  }
  return text + "Z";
}

std::optional<UtcTime> parse_utc_time(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The fixed layout YYYY-MM-DDTHH:MM:SS fills the first 19 characters. At least 20 are required
  // so that text[19] can be read below as the fraction dot or the start of the zone.
  if (text.size() < 20 || !digits(text, 0, 4, year) || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
      !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
      !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::chrono::nanoseconds fraction{0};
  if (text[at] == '.') {
    // Each digit weighs a tenth of the one before, starting at 100 ms. After the ninth digit the
    // scale reaches 0, so further digits are accepted but add nothing.
    std::int64_t scale = 100'000'000;
    const std::size_t start = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      fraction += std::chrono::nanoseconds((text[at] - '0') * scale);
      scale /= 10;
      ++at;
    }
    // A dot must be followed by at least one digit.
    if (at == start) return std::nullopt;
  }
  std::chrono::minutes offset{0};
  // The zone must end the text exactly, either as a single Z or z or as ±HH:MM. Anything else is
  // refused, including text that ends right after the fraction.
  if (at + 1 == text.size() && (text[at] == 'Z' || text[at] == 'z')) {
  } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
    int oh = 0, om = 0;
    if (!digits(text, at + 1, 2, oh) || !digits(text, at + 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    // A "-" offset is negative, and it is subtracted below to reach UTC, so 10:00-02:00 becomes
    // 12:00Z.
    offset = std::chrono::minutes(oh * 60 + om) * (text[at] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(unsigned(month)),
                                         std::chrono::day(unsigned(day))};
  // date.ok() rejects days such as Feb 30. Second 60 is let through for a leap second, which then
  // rolls into the next minute.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  return UtcTime(std::chrono::sys_days(date)) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second) + std::chrono::duration_cast<UtcTime::duration>(fraction) - offset;
}

std::expected<Manifest, std::string> decode_manifest(std::string_view body) {
  auto manifest = core::json::from_text<Manifest>(body);
  // Only the decoder's message is kept; its error kind is dropped.
  if (!manifest) return std::unexpected(manifest.error().message());
  return std::move(*manifest);
}

std::expected<PersistedState, std::string> decode_persisted_state(std::string_view text) {
  auto state = core::json::from_text<PersistedState>(text);
  if (!state) return std::unexpected(state.error().message());
  return std::move(*state);
}

std::string encode_persisted_state(const PersistedState& state) {
  return core::json::to_text(state, core::json::Style::Pretty);
}

std::string encode_update_status(const UpdateStatus& status) { return core::json::to_text(status); }

}  // namespace ormavel::ui::update

namespace ormavel::core::json {

// A timestamp is a JSON string. A string that parse_utc_time refuses fails the decode as a data
// error that quotes the text.
bool Codec<ormavel::ui::update::Timestamp>::read(Decoder& d, ormavel::ui::update::Timestamp& out) {
  std::string text;
  if (!Codec<std::string>::read(d, text)) return false;
  const auto time = ormavel::ui::update::parse_utc_time(text);
  if (!time) return d.fail(ErrorKind::Data, fmt::format("invalid RFC 3339 timestamp \"{}\"", text));
  out.time = *time;
  return true;
}

void Codec<ormavel::ui::update::Timestamp>::write(Writer& w, const ormavel::ui::update::Timestamp& value) {
  // Always writes the UTC "Z" form, so an offset read from input is not preserved.
  w.string(ormavel::ui::update::format_utc_time(value.time));
}

}  // namespace ormavel::core::json
