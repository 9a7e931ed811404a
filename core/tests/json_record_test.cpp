/*
 * Tests the JSON record layer. json_words maps an enum to its wire words. json_record lists a
 * struct's fields with per-field options. from_text, from_value and to_text read and write values
 * through those lists. Plan's fields use defaulted, alias, null_as_default and omit_if_none, and
 * it nests the Limits record. Strict turns on refusal of unknown keys. full_plan builds the value
 * that each complete, well-formed Plan input must reproduce. Reading accepts an object in any key
 * order or an array in declared field order. Errors carry a dotted or indexed path and a line and
 * column.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ormavel/core/json/record.h"

namespace json = ormavel::core::json;

namespace sample {

enum class Step { Pending, Done, Skipped };

// The error test for `Done` shows two things: word matching is case-sensitive, and the list of
// expected words follows the order of this table.
inline json::Words<Step> json_words(std::type_identity<Step>) {
  return json::words<Step>({{Step::Pending, "pending"}, {Step::Done, "done"}, {Step::Skipped, "skipped"}});
}

struct Limits {
  std::optional<std::uint32_t> keep_last;
  std::uint8_t hour = 0;
  bool operator==(const Limits&) const = default;
};

constexpr auto json_record(std::type_identity<Limits>) {
  // keep_last is dropped from written output when it holds no value; the pretty-printing test
  // shows limits with only hour in it.
  return json::record<Limits>("Limits", json::field("keep_last", &Limits::keep_last, {.omit_if_none = true}),
                              json::field("hour", &Limits::hour));
}

struct Plan {
  std::string name;
  std::vector<std::string> paths;
  std::optional<std::uint32_t> minutes;
  bool run_missed = false;
  std::uint32_t retention_days = 0;
  std::map<std::string, std::string> labels;
  Step state = Step::Pending;
  std::optional<float> limit;
  Limits limits;
  bool operator==(const Plan&) const = default;
};

constexpr auto json_record(std::type_identity<Plan>) {
  return json::record<Plan>(
      "Plan", json::field("name", &Plan::name), json::field("paths", &Plan::paths),
      json::field("minutes", &Plan::minutes), json::field("run_missed", &Plan::run_missed, {.defaulted = true}),
      json::field("retention_days", &Plan::retention_days, {.alias = "retention"}),
      json::field("labels", &Plan::labels, {.defaulted = true, .null_as_default = true}),
      json::field("state", &Plan::state, {.defaulted = true}),
      json::field("limit", &Plan::limit, {.defaulted = true, .omit_if_none = true}),
      json::field("limits", &Plan::limits));
}

struct Strict {
  std::string a;
  bool b = false;
};

constexpr auto json_record(std::type_identity<Strict>) {
  return json::record<Strict>("Strict", json::field("a", &Strict::a), json::field("b", &Strict::b))
      .deny_unknown_fields();
}

}  // namespace sample

namespace {

using sample::Plan;
using sample::Step;

// Each field holds a value that stresses reading or writing: a quote to escape, a backslash,
// non-ASCII text, a non-default enum and a nested record.
Plan full_plan() {
  Plan plan;
  plan.name = "Docs \"main\"";
  plan.paths = {"C:\\Users", "é"};
  plan.minutes = 15;
  plan.run_missed = true;
  plan.retention_days = 30;
  plan.labels = {{"a", "1"}, {"b", "2"}};
  plan.state = Step::Done;
  plan.limit = 2.5f;
  // Aggregate order sets keep_last to 7 and hour to 3.
  plan.limits = {7, 3};
  return plan;
}

TEST(JsonRecord, ReadsTheObjectFormInAnyOrderSkippingUnknownKeys) {
  // Builds 200 nested empty arrays under a key Plan doesn't know, so skipping an unknown value
  // must cope with nesting this deep.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const auto plan = json::from_text<Plan>(
      R"({"limits":{"hour":3,"keep_last":7,"x":{"y":[1]}},"unknown":)" + deep +
      R"(,"state":{"done":null},"limit":2.5,"labels":{"b":"0","a":"1","b":"2"},"retention":30,)"
      R"("run_missed":true,"minutes":15,"paths":["C:\\Users","\u00e9"],"Name":1,"name":"Docs \"main\""})");
  // gtest evaluates the streamed message only when the assertion fails, so error() is read only
  // when there is no value.
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_EQ(*plan, full_plan());
}

TEST(JsonRecord, AbsenceRules) {
  // Covers each way a field may be absent: explicit null on a plain optional, a defaulted key left
  // out, null on a null_as_default map, and an omit_if_none optional missing from the nested
  // record.
  const auto plan = json::from_text<Plan>(
      R"({"name":"n","paths":[],"minutes":null,"retention_days":1,"labels":null,"limit":null,"limits":{"hour":0}})");
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_EQ(plan->minutes, std::nullopt);
  EXPECT_FALSE(plan->run_missed);
  EXPECT_TRUE(plan->labels.empty());
  EXPECT_EQ(plan->state, Step::Pending);
  EXPECT_EQ(plan->limit, std::nullopt);
  EXPECT_EQ(plan->limits.keep_last, std::nullopt);
}

TEST(JsonRecord, ReadsTheArrayForm) {
  // In array form each element is taken by declared position, state is written as its word, and
  // the nested Limits is itself an array.
  auto plan = json::from_text<Plan>(
      R"(["Docs \"main\"",["C:\\Users","é"],15,true,30,{"a":"1","b":"2"},"done",2.5,[7,3]])");
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_EQ(*plan, full_plan());

  // Defaulted fields may be left off the end; the required one after them may not.
  plan = json::from_text<Plan>(R"(["n",[],null,false,1])");
  ASSERT_FALSE(plan.has_value());
  // The reported length is the index of the first missing element that isn't defaulted. labels,
  // state and limit fill in, so limits, at index 8, is the one reported.
  EXPECT_EQ(plan.error().message(), "invalid length 8, expected struct Plan with 9 elements at line 1 column 21");
  EXPECT_EQ(plan.error().kind, json::ErrorKind::Data);

  // Here minutes, at index 2, is missing. It isn't defaulted, so in array form even an optional
  // field must be present, and the error reports 2.
  plan = json::from_text<Plan>(R"(["n",[]])");
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().message(), "invalid length 2, expected struct Plan with 9 elements at line 1 column 8");
}

struct ErrorCase {
  std::string text;
  json::ErrorKind kind;
  std::string message;
};

TEST(JsonRecord, FailuresInByteOrderWithPathsAndPositions) {
  using K = json::ErrorKind;
  // A valid prefix ending just before the retention_days value. It is 40 characters long, so a
  // value written after it starts at column 41.
  const std::string head = R"({"name":"n","paths":[],"retention_days":)";
  // Syntax marks malformed text; Data marks well-formed text of the wrong shape. The column is
  // that of the last character read. `-1` ends at 42 and `4294967296` at 50, while `3e1` ends at
  // 43 and is shown as the float `30.0`. Missing fields are reported at the closing brace.
  const ErrorCase cases[] = {
      {"", K::Syntax, "EOF while parsing a value at line 1 column 0"},
      {"{}", K::Data, "missing field `name` at line 1 column 2"},
      {R"({"name":"n","limits":{"hour":1}})", K::Data, "missing field `paths` at line 1 column 32"},
      // The duplicate is refused before its malformed second value is read.
      {R"({"paths":[],"paths":[1,})", K::Data, "duplicate field `paths` at line 1 column 19"},
      {R"({"retention":1,"retention_days":2})", K::Data, "duplicate field `retention_days` at line 1 column 31"},
      {R"({"name":5,)", K::Data, "name: invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":null})", K::Data, "name: invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":"n","paths":["a",1]})", K::Data,
       "paths[1]: invalid type: integer `1`, expected a string at line 1 column 26"},
      {R"({"name":"n","paths":{}})", K::Data, "paths: invalid type: map, expected a sequence at line 1 column 21"},
      {R"({"name":"n","paths":["a",})", K::Syntax, "paths: expected value at line 1 column 26"},
      {head + "-1}", K::Data, "retention_days: invalid value: integer `-1`, expected u32 at line 1 column 42"},
      {head + "4294967296}", K::Data,
       "retention_days: invalid value: integer `4294967296`, expected u32 at line 1 column 50"},
      {head + "30.0}", K::Data,
       "retention_days: invalid type: floating point `30.0`, expected u32 at line 1 column 44"},
      {head + "3e1}", K::Data,
       "retention_days: invalid type: floating point `30.0`, expected u32 at line 1 column 43"},
      {head + "\"30\"}", K::Data, "retention_days: invalid type: string \"30\", expected u32 at line 1 column 44"},
      {head + "1,\"limits\":{\"hour\":300}}", K::Data,
       "limits.hour: invalid value: integer `300`, expected u8 at line 1 column 62"},
      {head + "1,\"limits\":{\"hour\":-1}}", K::Data,
       "limits.hour: invalid value: integer `-1`, expected u8 at line 1 column 61"},
      {head + "1,\"labels\":[]}", K::Data, "labels: invalid type: sequence, expected a map at line 1 column 52"},
      {head + "1,\"run_missed\":null}", K::Data,
       "run_missed: invalid type: null, expected a boolean at line 1 column 59"},
      {head + "1,\"limit\":\"x\"}", K::Data, "limit: invalid type: string \"x\", expected f32 at line 1 column 53"},
      {head + "1,\"labels\":{\"a\":true}}", K::Data,
       "labels.a: invalid type: boolean `true`, expected a string at line 1 column 60"},
      {head + "1,\"state\":\"Done\"}", K::Data,
       "state: unknown variant `Done`, expected one of `pending`, `done`, `skipped` at line 1 column 56"},
      {head + "1,\"state\":null}", K::Syntax, "state: expected value at line 1 column 54"},
      {head + "1,\"state\":1}", K::Syntax, "state: expected value at line 1 column 51"},
      {"5", K::Data, "invalid type: integer `5`, expected struct Plan at line 1 column 1"},
      {"\"x\"", K::Data, "invalid type: string \"x\", expected struct Plan at line 1 column 3"},
      {R"(["n",[],null,false,1,{},"done",null,[null,0],0])", K::Syntax, "trailing characters at line 1 column 46"},
      {R"({"name":"n","paths":[],"retention_days":1,"limits":{"hour":1}} x)", K::Syntax,
       "trailing characters at line 1 column 64"},
  };
  // Every case must fail. c.text is streamed so a failing case can be identified.
  for (const auto& c : cases) {
    const auto result = json::from_text<Plan>(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().kind, c.kind) << c.text;
    EXPECT_EQ(result.error().message(), c.message) << c.text;
  }
}

// message() is path, then ": ", then text, then the position. message_without_position drops only
// the trailing position.
TEST(JsonRecord, ErrorRendersPathAndPositionSeparately) {
  const auto result = json::from_text<Plan>(R"({"name":"n","paths":["a",1]})");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().path, "paths[1]");
  EXPECT_EQ(result.error().text, "invalid type: integer `1`, expected a string");
  EXPECT_EQ(result.error().message_without_position(), "paths[1]: invalid type: integer `1`, expected a string");
}

TEST(JsonRecord, BodiesIgnoreBytesAfterTheRecord) {
  // Without this option the partial `{"name"` after the record would fail as trailing characters,
  // as in the last error case.
  json::ReadOptions body;
  body.ignore_trailing_bytes = true;
  const auto plan =
      json::from_text<Plan>(R"({"name":"n","paths":[],"retention_days":1,"limits":{"hour":1}}{"name")", body);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_EQ(plan->name, "n");
}

TEST(JsonRecord, UnknownFieldsRefusedWhenTheRecordSaysSo) {
  // "B" is refused even though "b" is declared, because keys are compared exactly. Column 12 is
  // the key's closing quote, so the refusal happens before the value is read.
  const auto strict = json::from_text<sample::Strict>(R"({"a":"x","B":1})");
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().message(), "unknown field `B`, expected one of `a`, `b` at line 1 column 12");
}

TEST(JsonRecord, WritesCompactAndPrettyInDeclaredOrder) {
  Plan plan = full_plan();
  // Keys come out in declared field order, not sorted, and the float uses its shortest form, 2.5.
  EXPECT_EQ(json::to_text(plan),
            R"({"name":"Docs \"main\"","paths":["C:\\Users","é"],"minutes":15,"run_missed":true,)"
            R"("retention_days":30,"labels":{"a":"1","b":"2"},"state":"done","limit":2.5,)"
            R"("limits":{"keep_last":7,"hour":3}})");

  plan.paths.clear();
  plan.minutes.reset();
  plan.labels.clear();
  plan.limit.reset();
  plan.limits.keep_last.reset();
  // After the clears, limit and keep_last vanish because of omit_if_none. minutes, which has no
  // such option, is written as null. Empty containers stay on one line as [] and {}.
  EXPECT_EQ(json::to_text(plan, json::Style::Pretty),
            "{\n"
            "  \"name\": \"Docs \\\"main\\\"\",\n"
            "  \"paths\": [],\n"
            "  \"minutes\": null,\n"
            "  \"run_missed\": true,\n"
            "  \"retention_days\": 30,\n"
            "  \"labels\": {},\n"
            "  \"state\": \"done\",\n"
            "  \"limits\": {\n"
            "    \"hour\": 3\n"
            "  }\n"
            "}");

  // Both styles must read back to an equal Plan, so each round trip checks the writer and reader
  // against each other.
  for (const auto style : {json::Style::Compact, json::Style::Pretty}) {
    const auto back = json::from_text<Plan>(json::to_text(full_plan(), style));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, full_plan());
  }
}

TEST(JsonRecord, ReadsFromAParsedValueBySameRules) {
  // The nested array [null,2] fills keep_last with nothing and hour with 2.
  const auto value = json::parse(R"({"name":"n","paths":["a"],"retention_days":1,"limits":[null,2]})");
  ASSERT_TRUE(value.has_value());
  const auto plan = json::from_value<Plan>(*value);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_EQ(plan->paths, std::vector<std::string>{"a"});
  EXPECT_EQ(plan->limits.hour, 2);

  const auto longer = json::parse(R"({"name":"n","paths":[],"retention_days":1,"limits":[null,2,3]})");
  const auto refused = json::from_value<Plan>(*longer);
  ASSERT_FALSE(refused.has_value());
  // The same excess is reported differently from the text reader, and with no line or column,
  // because a parsed value carries no positions.
  EXPECT_EQ(refused.error().message(), "limits: invalid length 3, expected fewer elements in array");
  EXPECT_FALSE(refused.error().has_position());

  // "-0" is accepted as unsigned zero rather than refused as negative.
  const auto zero = json::from_text<std::uint32_t>("-0");
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(*zero, 0u);

  const auto wrong = json::parse(R"({"name":"n","paths":[-7]})");
  // Paths still name the failing element when reading from a parsed value.
  EXPECT_EQ(json::from_value<Plan>(*wrong).error().message(), "paths[0]: invalid type: integer `-7`, expected a string");
}

}  // namespace
