/*
 * Tests decoding and encoding of the update records: the signed release manifest, the persisted
 * state file, UTC timestamps and the status JSON sent to the UI. The manifest decoder is strict:
 * it rejects unknown fields, a repeated top-level key, missing fields, and sizes that are
 * negative, fractional or too large, but accepts the positional array form. The state file
 * tolerates unknown keys and offset times, and encoding writes times in UTC, with a fraction only
 * when it is non-zero.
 */
#include "update/update_records.h"

#include <gtest/gtest.h>

namespace ormavel::ui::update {
namespace {

using namespace std::chrono;

// These short values pass decoding, so only the presence and types of the fields are under test.
constexpr const char* kEntry = R"({"url":"https://a.example/i.exe","sha256":"ab","size":5,"signature":"cd"})";

// Wraps one entry as the only platform of a version 1.0.2 manifest.
std::string manifest_with_entry(std::string_view entry) {
  return std::string(R"({"version":"1.0.2","platforms":{"windows-x86_64":)") + std::string(entry) + "}}";
}

TEST(UpdateRecords, ManifestDecoding) {
  struct Case {
    std::string text;
    bool decodes;
  };
  // Each of these fails to decode: missing platforms or size, an extra field at either level, a
  // negative, fractional or 2^64 size, or a repeated top-level key. A size of 0 decodes, as does
  // the positional array form.
  const Case cases[] = {
      {manifest_with_entry(kEntry), true},
      {R"({"version":"1.0.2"})", false},
      {manifest_with_entry(R"({"url":"u","sha256":"s","signature":"x"})"), false},
      {R"({"version":"1.0.2","platforms":{},"notes":"new"})", false},
      {manifest_with_entry(R"({"url":"u","sha256":"s","size":1,"signature":"x","extra":1})"), false},
      {manifest_with_entry(R"({"url":"u","sha256":"s","size":-1,"signature":"x"})"), false},
      {manifest_with_entry(R"({"url":"u","sha256":"s","size":1.5,"signature":"x"})"), false},
      {manifest_with_entry(R"({"url":"u","sha256":"s","size":18446744073709551616,"signature":"x"})"), false},
      {manifest_with_entry(R"({"url":"u","sha256":"s","size":0,"signature":"x"})"), true},
      {R"({"version":"1","version":"2","platforms":{}})", false},
      {R"(["1.0.2",{"windows-x86_64":["u","s",3,"x"]}])", true},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_manifest(c.text).has_value(), c.decodes) << c.text;
  // The error text names the unknown field, the allowed fields and the position where decoding
  // stopped.
  EXPECT_EQ(decode_manifest(R"({"version":"1","platforms":{},"notes":"x"})").error(),
            "unknown field `notes`, expected one of `version`, `platforms` at line 1 column 37");
}

// Unlike a repeated top-level key, a repeated platform key is accepted and the later entry wins.
// Keys are case-sensitive, so the capitalized key is a second, separate platform.
TEST(UpdateRecords, DuplicatePlatformKeysKeepTheLaterEntryAndLookupIsExact) {
  const auto manifest = decode_manifest(
      R"({"version":"1","platforms":{"windows-x86_64":{"url":"a","sha256":"s","size":1,"signature":"x"},)"
      R"("windows-x86_64":{"url":"b","sha256":"s","size":2,"signature":"x"},)"
      R"("Windows-x86_64":{"url":"c","sha256":"s","size":3,"signature":"x"}}})");
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->platforms.at("windows-x86_64").url, "b");
  EXPECT_EQ(manifest->platforms.size(), 2u);
}

// The state file may carry an unknown key, here `later`, and a time with an offset. Encoding drops
// the key and writes the time in UTC, indented by two spaces, so 12:15:30 at +02:00 becomes
// 10:15:30Z.
TEST(UpdateRecords, PersistedStateForms) {
  const auto state = decode_persisted_state(
      R"({"latest_version":"1.0.2","first_seen_at":"2025-03-01T12:15:30+02:00","later":[1,2]})");
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(state->first_seen_at.time, sys_days(2025y / March / 1) + 10h + 15min + 30s);
  EXPECT_EQ(encode_persisted_state(*state),
            "{\n  \"latest_version\": \"1.0.2\",\n  \"first_seen_at\": \"2025-03-01T10:15:30Z\"\n}");

  // A 250 ms fraction is written with three digits.
  PersistedState fraction{"1.0.2", {sys_days(2025y / March / 1) + 10h + 15min + 30s + 250ms}};
  EXPECT_EQ(encode_persisted_state(fraction),
            "{\n  \"latest_version\": \"1.0.2\",\n  \"first_seen_at\": \"2025-03-01T10:15:30.250Z\"\n}");
  // An unparseable time, or text that is not JSON, rejects the whole state.
  EXPECT_FALSE(decode_persisted_state(R"({"latest_version":"1.0.2","first_seen_at":"yesterday"})"));
  EXPECT_FALSE(decode_persisted_state("not json"));
}

// Fractions are written with as many three-digit groups as they need, down to nanoseconds. Parsing
// accepts any fraction length, and it applies the offset to reach UTC, so 08:30 at -01:30 becomes
// 10:00. A time with no zone, or a day the month lacks, is rejected.
TEST(UpdateRecords, TimeForms) {
  const auto base = sys_days(2025y / March / 1) + 10h;
  EXPECT_EQ(format_utc_time(base + 1us), "2025-03-01T10:00:00.000001Z");
  EXPECT_EQ(format_utc_time(base + 1ns), "2025-03-01T10:00:00.000000001Z");
  EXPECT_EQ(parse_utc_time("2025-03-01T10:00:00.5Z"), base + 500ms);
  EXPECT_EQ(parse_utc_time("2025-03-01T08:30:00-01:30"), base);
  EXPECT_FALSE(parse_utc_time("2025-03-01T10:00:00"));
  EXPECT_FALSE(parse_utc_time("2025-02-30T10:00:00Z"));
}

// Every key is written even when empty, with null for absent values, and strings are JSON-escaped,
// so the quote in x"y is escaped.
TEST(UpdateRecords, StatusIsWrittenWithEveryKey) {
  UpdateStatus nothing;
  nothing.current_version = "1.0.0+147";
  EXPECT_EQ(encode_update_status(nothing),
            R"({"available":false,"current_version":"1.0.0+147","latest_version":null,"first_seen_at":null,)"
            R"("auto_install_at":null,"installing":false,"error":null,"manual_url":null})");
  UpdateStatus found = nothing;
  found.available = true;
  found.latest_version = "1.0.3";
  found.first_seen_at = Timestamp{sys_days(2025y / March / 1) + 10h};
  found.auto_install_at = Timestamp{sys_days(2025y / March / 2) + 10h};
  found.error = "x\"y";
  EXPECT_EQ(encode_update_status(found),
            R"({"available":true,"current_version":"1.0.0+147","latest_version":"1.0.3",)"
            R"("first_seen_at":"2025-03-01T10:00:00Z","auto_install_at":"2025-03-02T10:00:00Z",)"
            R"("installing":false,"error":"x\"y","manual_url":null})");
}

}  // namespace
}  // namespace ormavel::ui::update
