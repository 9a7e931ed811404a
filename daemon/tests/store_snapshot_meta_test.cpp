/*
 * Checks render_snapshot_metadata and parse_snapshot_metadata on a snapshot's meta.json. Rendering
 * a fixed record must match the fixture's bytes exactly, and parsing those bytes must give the
 * same record. A table then lists documents the parser must accept or refuse. Finally, members
 * given in any order still render in one fixed order.
 */
#include "store/snapshot_meta.h"

#include <gtest/gtest.h>

#include "store_test_support.h"

namespace ormavel::daemon::store {
namespace {

using namespace testing;

SnapshotMetadata fixture_metadata() {
  // total_size is 18446744073709551615, the largest 64-bit unsigned value, so the fixture proves
  // the full range survives rendering and parsing.
  return {"rp-20260102", "3f2b7a1c-0d4e-4b8a-9c1d-2e3f4a5b6c7d", "Dokumenty", "2026-01-02T02:41:07.120+00:00",
          18446744073709551615ull, 3, "complete", {{"Documents", "C:\\Users\\eva\\Documents"}}};
}

TEST(SnapshotMetadata, RendersTheFixtureBytesAndReadsThemBack) {
  EXPECT_EQ(render_snapshot_metadata(fixture_metadata()), fixture_text("meta.json"));
  auto parsed = parse_snapshot_metadata(fixture_text("meta.json"));
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(*parsed, fixture_metadata());
}

TEST(SnapshotMetadata, ReadingTable) {
  // created_at is "not a date" and is still accepted, so the parser does not check the timestamp's
  // form.
  const std::string tail = R"("backup_set_name": "n", "created_at": "not a date", "total_size": 1, "file_count": 0, "status": "s")";
  auto meta = [&](const std::string& id, const std::string& rest) {
    return "{\"id\": \"" + id + "\", \"backup_set_id\": \"p\", " + tail + rest + "}";
  };
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // Extra members are ignored, and roots may be empty but not missing or null. A size one past the
  // 64-bit maximum and a negative count are refused. Ids ".." or containing a backslash (the JSON
  // escape decodes to one) are refused, and so is any text after the object.
  const Case cases[] = {
      {"extra members", meta("r", R"(, "roots": [{"label": "l", "source_path": "s", "x": [1]}], "more": {"a": null})"), true},
      {"empty roots", meta("r", R"(, "roots": [])"), true},
      {"array form", R"(["r", "p", "n", "c", 1, 0, "s", []])", true},
      {"no roots", meta("r", ""), false},
      {"null roots", meta("r", R"(, "roots": null)"), false},
      {"size too large", R"({"id": "r", "backup_set_id": "p", "backup_set_name": "n", "created_at": "c", "total_size": 18446744073709551616, "file_count": 0, "status": "s", "roots": []})", false},
      {"negative count", R"({"id": "r", "backup_set_id": "p", "backup_set_name": "n", "created_at": "c", "total_size": 1, "file_count": -1, "status": "s", "roots": []})", false},
      {"id escapes", meta("..", R"(, "roots": [])"), false},
      {"id with separator", meta("a\\\\b", R"(, "roots": [])"), false},
      {"trailing text", meta("r", R"(, "roots": [])") + " x", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_snapshot_metadata(c.text);
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.name << (parsed ? "" : ": " + parsed.error().message());
  }
  // The members are given in reverse order to show that parsing does not depend on order.
  auto reordered = parse_snapshot_metadata(
      R"({"roots": [], "status": "s", "file_count": 0, "total_size": 1, "created_at": "c", "backup_set_name": "n", "backup_set_id": "p", "id": "r"})");
  ASSERT_TRUE(reordered);
  // Rendering always starts with id then backup_set_id, indented by two spaces, and ends with
  // roots.
  EXPECT_TRUE(render_snapshot_metadata(*reordered).starts_with("{\n  \"id\": \"r\",\n  \"backup_set_id\": \"p\""));
  EXPECT_TRUE(render_snapshot_metadata(*reordered).ends_with("\"roots\": []\n}"));
}

}  // namespace
}  // namespace ormavel::daemon::store
