/*
 * Tests GET /api/activity through the handler fixture. The first test covers how the `limit` query
 * is parsed, clamped or refused, with the exact refusal text. The second covers the JSON shape of
 * the views: key order, params, the plan as `backup_set_name`, and the error code, which is never
 * shown.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "api_handlers_test_support.h"
#include "ormavel/core/json/value.h"

namespace ormavel::daemon::api {
namespace {

using namespace api_test;

using Params = std::optional<std::map<std::string, std::string>>;

// Every record gets the same timestamp, so only the arguments vary between entries. The arguments
// fill the record in this order: id, type, message, params, timestamp, plan, code.
state::ActivityRecord entry(std::string id, std::string type, std::string message, Params params = std::nullopt,
                            std::optional<std::string> plan = std::nullopt,
                            std::optional<std::string> code = std::nullopt) {
  return {std::move(id), std::move(type), std::move(message), std::move(params), "2025-01-02T00:00:00.500+00:00",
          std::move(plan), std::move(code)};
}

// A full log: "a0" (newest) … "a99".
void fill_log(const state::AppState& app) {
  // Builds 100 entries with "a0" first, so a response of n views must hold "a0" through "a{n-1}"
  // in order.
  std::vector<state::ActivityRecord> log;
  for (int i = 0; i < 100; ++i) {
    log.push_back(entry(fmt::format("a{}", i), "backup_completed", "done"));
  }
  app.fields().activities.set(std::move(log));
}

TEST(ApiActivity, LimitRules) {
  struct Case {
    std::string query;
    std::size_t count;     // 0: refused
    std::string refusal;   // the description after the fixed prefix
  };
  // No limit gives 50. Zero is raised to 1, and anything above 100, up to the u64 maximum, is
  // lowered to 100. A raw '+' decodes to a space and is refused, while %2B decodes to '+' and "+5"
  // parses as 5. The value 18446744073709551616 is 2^64, one past the u64 maximum, so it
  // overflows.
  const std::vector<Case> cases = {
      {"", 50, ""},
      {"?limit=0", 1, ""},
      {"?limit=7", 7, ""},
      {"?limit=500", 100, ""},
      {"?limit=18446744073709551615", 100, ""},
      {"?limit=%2B5", 5, ""},
      {"?sort=old&limit=3", 3, ""},
      {"?limit=+5", 0, "invalid digit found in string"},
      {"?limit=-1", 0, "invalid digit found in string"},
      {"?limit=ten", 0, "invalid digit found in string"},
      {"?limit=%2B", 0, "invalid digit found in string"},
      {"?limit=", 0, "cannot parse integer from empty string"},
      {"?limit=18446744073709551616", 0, "number too large to fit in target type"},
      {"?limit=2&limit=3", 0, "duplicate field `limit`"},
  };
  HandlerFixture fx;
  fill_log(fx.app);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto answer = fx.call("GET", "/api/activity" + c.query);
    // A count of 0 marks a case that must be refused.
    if (c.count == 0) {
      EXPECT_EQ(answer.status, 400u);
      EXPECT_EQ(header_of(answer, "content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(answer.body, "Failed to deserialize query string: " + c.refusal);
      continue;
    }
    ASSERT_EQ(answer.status, 200u);
    auto parsed = core::json::parse(answer.body);
    ASSERT_TRUE(parsed);
    ASSERT_NE(parsed->array(), nullptr);
    const auto& views = *parsed->array();
    ASSERT_EQ(views.size(), c.count);
    for (std::size_t i = 0; i < views.size(); ++i) {
      // Each view must keep the log's order, so the view at position i has id "a{i}".
      EXPECT_EQ(*views[i].find("id")->string(), fmt::format("a{}", i));
    }
  }
}

TEST(ApiActivity, ViewsDropTheErrorCode) {
  HandlerFixture fx;
  // An empty log renders as an empty JSON array.
  EXPECT_EQ(fx.call("GET", "/api/activity").body, "[]");

  // The first record's params are given as z, a but must render as a, z. Its error code
  // "quota_exceeded" must not appear in the view. "o" has no params at all, while "e" has an empty
  // map.
  fx.app.fields().activities.set({
      entry("n", "backup_failed", "Storage quota exceeded", std::map<std::string, std::string>{{"z", "1"}, {"a", "2"}},
            "Docs", "quota_exceeded"),
      entry("o", "settings_updated", "Settings updated"),
      entry("e", "settings_updated", "m", std::map<std::string, std::string>{}),
  });
  auto answer = fx.call("GET", "/api/activity");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(header_of(answer, "content-type"), "application/json");
  // Absent params omit the key, while an empty map gives `{}`. A missing plan renders as
  // `"backup_set_name":null`.
  EXPECT_EQ(answer.body,
            R"([{"id":"n","activity_type":"backup_failed","message":"Storage quota exceeded",)"
            R"("params":{"a":"2","z":"1"},"timestamp":"2025-01-02T00:00:00.500+00:00","backup_set_name":"Docs"},)"
            R"({"id":"o","activity_type":"settings_updated","message":"Settings updated",)"
            R"("timestamp":"2025-01-02T00:00:00.500+00:00",)"
            R"("backup_set_name":null},)"
            R"({"id":"e","activity_type":"settings_updated","message":"m","params":{},)"
            R"("timestamp":"2025-01-02T00:00:00.500+00:00",)"
            R"("backup_set_name":null}])");
}

}  // namespace
}  // namespace ormavel::daemon::api
