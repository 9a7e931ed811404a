// The updater's JSON records: the release manifest `latest.json` with its
// platform entries (unknown keys refused), the state file `update_state.json`
// (unknown keys dropped, written pretty) and the status the web view sees
// (written compactly, every key present). Plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "ormavel/core/json/record.h"

namespace ormavel::ui::update {

using UtcTime = std::chrono::system_clock::time_point;

// RFC 3339 in UTC with "Z"; a fraction of 3, 6 or 9 digits only when not zero.
std::string format_utc_time(UtcTime time);
// RFC 3339 with "Z" or an offset, converted to UTC; none when malformed.
std::optional<UtcTime> parse_utc_time(std::string_view text);

// A timestamp field of these records (its codec reads and writes the forms above).
struct Timestamp {
  UtcTime time{};
  bool operator==(const Timestamp&) const = default;
};

struct PlatformEntry {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::string signature;
};

struct Manifest {
  std::string version;
  std::map<std::string, PlatformEntry> platforms;
};

struct PersistedState {
  std::string latest_version;
  Timestamp first_seen_at;
};

struct UpdateStatus {
  bool available = false;
  std::string current_version;
  std::optional<std::string> latest_version;
  std::optional<Timestamp> first_seen_at;
  std::optional<Timestamp> auto_install_at;
  bool installing = false;
  std::optional<std::string> error;
  std::optional<std::string> manual_url;
};

constexpr auto json_record(std::type_identity<PlatformEntry>) {
  using R = PlatformEntry;
  return core::json::record<R>("PlatformEntry", core::json::field("url", &R::url),
                               core::json::field("sha256", &R::sha256), core::json::field("size", &R::size),
                               core::json::field("signature", &R::signature))
      .deny_unknown_fields();
}

constexpr auto json_record(std::type_identity<Manifest>) {
  using R = Manifest;
  return core::json::record<R>("Manifest", core::json::field("version", &R::version),
                               core::json::field("platforms", &R::platforms))
      .deny_unknown_fields();
}

constexpr auto json_record(std::type_identity<PersistedState>) {
  using R = PersistedState;
  return core::json::record<R>("PersistedState", core::json::field("latest_version", &R::latest_version),
                               core::json::field("first_seen_at", &R::first_seen_at));
}

constexpr auto json_record(std::type_identity<UpdateStatus>) {
  using R = UpdateStatus;
  namespace j = core::json;
  return j::record<R>("UpdateStatus", j::field("available", &R::available),
                      j::field("current_version", &R::current_version),
                      j::field("latest_version", &R::latest_version), j::field("first_seen_at", &R::first_seen_at),
                      j::field("auto_install_at", &R::auto_install_at), j::field("installing", &R::installing),
                      j::field("error", &R::error), j::field("manual_url", &R::manual_url));
}

// Decodes a manifest body; the decoder's text is for tests only.
std::expected<Manifest, std::string> decode_manifest(std::string_view body);
std::expected<PersistedState, std::string> decode_persisted_state(std::string_view text);
// The pretty form, without a line feed after the closing brace.
std::string encode_persisted_state(const PersistedState& state);
// The compact form with all eight keys.
std::string encode_update_status(const UpdateStatus& status);

}  // namespace ormavel::ui::update

namespace ormavel::core::json {
template <>
struct Codec<ormavel::ui::update::Timestamp> {
  static bool read(Decoder& d, ormavel::ui::update::Timestamp& out);
  static void write(Writer& w, const ormavel::ui::update::Timestamp& value);
};
}  // namespace ormavel::core::json
