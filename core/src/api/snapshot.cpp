/*
 * Holds the snapshot wire helpers. wire_time writes a time point as UTC ISO-8601 with the shortest
 * exact precision among milli-, micro- and nanoseconds. tree_entry_path joins a directory and a
 * name. The SnapshotStats codec reads and writes statistics through StrictStats, a private record
 * of six counters that default to 0. Reading is lenient: a well-formed value of the wrong shape
 * yields zero statistics instead of failing.
 */
#include "ormavel/core/api/snapshot.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace ormavel::core::api {
namespace {

// The strict form of the statistics: six counts, absent ones 0.
struct StrictStats : SnapshotStats {};

// Describes the six counters as one record named "SnapshotStats". M is spelled out so that each
// base-class member pointer is typed as a member of StrictStats.
constexpr auto json_record(std::type_identity<StrictStats>) {
  using R = StrictStats;
  using M = std::uint64_t R::*;
  return json::record<R>("SnapshotStats",
                         json::field("total_files", M{&R::total_files}, wire::kDefault),
                         json::field("total_bytes", M{&R::total_bytes}, wire::kDefault),
                         json::field("new_bytes", M{&R::new_bytes}, wire::kDefault),
                         json::field("deduplicated_bytes", M{&R::deduplicated_bytes}, wire::kDefault),
                         json::field("uploaded_chunks", M{&R::uploaded_chunks}, wire::kDefault),
                         json::field("existing_chunks", M{&R::existing_chunks}, wire::kDefault));
}

}  // namespace

std::string wire_time(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto nanos = duration_cast<nanoseconds>(time.time_since_epoch());
  // Floors rather than truncates, so the fraction is never negative: -0.5 s gives -1 s and a
  // fraction of 500000000, printed as ".500".
  auto seconds = floor<std::chrono::seconds>(nanos);
  const auto fraction = (nanos - seconds).count();
  std::string text = fmt::format("{:%Y-%m-%dT%H:%M:%S}", sys_seconds{seconds});
  // For example, 250000000 ns prints ".250", 250000 ns prints ".000250", 1 ns prints ".000000001",
  // and no fraction prints nothing.
  if (fraction % 1'000'000 == 0 && fraction != 0) {
    text += fmt::format(".{:03}", fraction / 1'000'000);
  } else if (fraction % 1'000 == 0 && fraction != 0) {
    text += fmt::format(".{:06}", fraction / 1'000);
  } else if (fraction != 0) {
    text += fmt::format(".{:09}", fraction);
  }
  return text + "+00:00";
}

std::string tree_entry_path(std::string_view dir, std::string_view name) {
  // For example, ("", "a") and ("/", "a") give "/a", and ("/x//", "a") gives "/x/a".
  if (dir.empty() || dir == "/") return fmt::format("/{}", name);
  while (dir.ends_with('/')) dir.remove_suffix(1);
  return fmt::format("{}/{}", dir, name);
}

}  // namespace ormavel::core::api

namespace ormavel::core::json {

bool Codec<api::SnapshotStats>::read(Decoder& d, api::SnapshotStats& out) {
  // Any well-formed value is accepted; one of the wrong shape counts as no statistics.
  Value value;
  if (!Codec<Value>::read(d, value)) return false;
  auto strict = from_value<api::StrictStats>(value);
  // A value of the wrong shape gives all-zero statistics yet still returns true; only a malformed
  // value fails.
  out = strict ? static_cast<const api::SnapshotStats&>(*strict) : api::SnapshotStats{};
  return true;
}

void Codec<api::SnapshotStats>::write(Writer& w, const api::SnapshotStats& value) {
  // Writing uses the same strict six-field record that reading checks against.
  Codec<api::StrictStats>::write(w, api::StrictStats{value});
}

}  // namespace ormavel::core::json
