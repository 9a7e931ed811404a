/*
 * Tests read_json_body<T> and the with_body and with_optional_body wrappers. Each case builds a
 * request, decodes it directly or sends it through a router from build_router, and compares the
 * status and the exact rejection text. answer_for folds a decode result into one response, so one
 * case table can hold content type refusals (415), size refusals (413), syntax failures (400) and
 * failures to fit the record (422). The router cases also call before_body on the head alone,
 * which decides the content type and the body limit before any body is read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "api/request_bodies.h"
#include "api/router.h"
#include "api_test_support.h"

namespace ormavel::daemon::api {
namespace {

using namespace api_test;

// Defaults the content type to JSON, so cases that test only the body need not repeat the header;
// a caller passes another type to test the header check.
http::ServerRequest json_request(std::string body, std::string content_type = "application/json") {
  return request("PUT", "/api/x", {{"Content-Type", std::move(content_type)}}, std::move(body));
}

// The answer read_json_body<T> leads to: the rejection's, or 200 when the record decodes.
template <class T>
http::ServerResponse answer_for(const http::ServerRequest& request) {
  auto body = read_json_body<T>(request);
  // A failed read carries its own status and text, and to_response turns them into the answer a
  // route would give.
  if (!body) return body.error().to_response();
  return http::ServerResponse::empty(200);
}

// The two prefixes tell the failure kinds apart: kParse heads a 400 for bytes that are not JSON,
// and kDecode heads a 422 for valid JSON that does not fit the record.
constexpr std::string_view kParse = "Failed to parse the request body as JSON: ";
constexpr std::string_view kDecode = "Failed to deserialize the JSON body into the target type: ";

// Only the media type decides, compared without regard to case, with surrounding spaces and
// parameters ignored: application/json or any application subtype ending in +json is taken, even
// one that is empty before +json. A control byte, a byte above 127 in a parameter, an empty value
// and a missing header all get the same 415.
TEST(ApiBody, ContentType) {
  struct Case {
    std::optional<std::string> content_type;
    bool taken;
  };
  const Case cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/problem+json", true},
      {"APPLICATION/Problem+JSON;charset=utf-8", true},
      {" application/json ", true},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/json-seq", false},
      {"application/+json", true},
      {"application/", false},
      {"application json", false},
      {"application/json\x01", false},
      {"application/json; charset=\xC3\xA9", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type.value_or("(none)"));
    auto req = request("POST", "/api/restore", {}, R"({"phrase":"a"})");
    // The lower-case name here and json_request's Content-Type are both accepted, so the header
    // name matches in either case.
    if (c.content_type) req.head.headers.push_back({"content-type", *c.content_type});
    const auto answer = answer_for<ImportRecoveryPhraseRequest>(req);
    if (c.taken) {
      EXPECT_EQ(answer.status, 200u);
    } else {
      EXPECT_EQ(answer.status, 415u);
      EXPECT_EQ(answer.body, "Expected request with `Content-Type: application/json`");
      // The refusal is plain text, not JSON, even though the route itself expects JSON.
      EXPECT_EQ(header_of(answer, "content-type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(ApiBody, Rejections) {
  struct Case {
    std::string name;
    http::ServerResponse answer;
    unsigned status;
    std::string text;
  };
  // Builds 200 opening brackets followed by 200 closing ones. The case expects this value, under
  // an unknown key, to be skipped with a 200.
  auto nested = std::string(200, '[') + std::string(200, ']');
  const Case cases[] = {
      {"empty settings", answer_for<Settings>(json_request("")), 400,
       std::string(kParse) + "EOF while parsing a value at line 1 column 0"},
      {"blank settings", answer_for<Settings>(json_request(" \n ")), 400,
       std::string(kParse) + "EOF while parsing a value at line 2 column 1"},
      {"empty object", answer_for<ImportRecoveryPhraseRequest>(json_request("{}")), 422,
       std::string(kDecode) + "missing field `phrase` at line 1 column 2"},
      {"first missing field in declaration order",
       answer_for<RestoreRequest>(json_request(R"({"target_path":"t"})")), 422,
       std::string(kDecode) + "missing field `snapshot_id` at line 1 column 19"},
      {"unterminated object", answer_for<ImportRecoveryPhraseRequest>(json_request(R"({"phrase":"a")")), 400,
       std::string(kParse) + "EOF while parsing an object at line 1 column 13"},
      {"top-level number", answer_for<Settings>(json_request("5")), 422,
       std::string(kDecode) + "invalid type: integer `5`, expected struct Settings at line 1 column 1"},
      {"short array form", answer_for<RestoreRequest>(json_request(R"(["s",[]])")), 422,
       std::string(kDecode) + "invalid length 2, expected struct RestoreRequest with 3 elements at line 1 column 8"},
      {"path of a list element", answer_for<RestoreRequest>(json_request(R"({"paths":["a","b",3]})")), 422,
       std::string(kDecode) + "paths[2]: invalid type: integer `3`, expected a string at line 1 column 19"},
      {"duplicate paths", answer_for<RestoreRequest>(json_request(R"({"paths":[],"paths":["a"]})")), 422,
       std::string(kDecode) + "duplicate field `paths` at line 1 column 19"},
      {"nested unknown value taken", answer_for<AuthPollRequest>(json_request(R"({"x":)" + nested + R"(,"device_code":"d"})")), 200, ""},
      {"trailing bytes ignored", answer_for<AuthPollRequest>(json_request(R"({"device_code":"d"} trailing {)")), 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.answer.status, c.status);
    EXPECT_EQ(c.answer.body, c.text);
  }
}

// The limit is inclusive: a body of exactly MAX_JSON_BODY_BYTES decodes, and one byte more gets
// 413 with the buffering message.
TEST(ApiBody, SizeLimit) {
  const std::string object = R"({"phrase":"x"})";
  // Trailing spaces keep the JSON valid, so only the size changes; size must be at least
  // object.size(), or the unsigned subtraction wraps.
  auto padded = [&](std::size_t size) { return object + std::string(size - object.size(), ' '); };
  EXPECT_EQ(answer_for<ImportRecoveryPhraseRequest>(json_request(padded(MAX_JSON_BODY_BYTES))).status, 200u);
  const auto over = answer_for<ImportRecoveryPhraseRequest>(json_request(padded(MAX_JSON_BODY_BYTES + 1)));
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");

  // The body_over_limit flag alone yields 413, even with an empty body.
  auto flagged = json_request("");
  flagged.body_over_limit = true;
  EXPECT_EQ(answer_for<ImportRecoveryPhraseRequest>(flagged).status, 413u);
}

// Each case appends one field to the required ones, so the columns are those of the assembled
// text. The brace, base and comma come to 73 bytes, so in "retention_days":-1 the value ends at
// column 92. 3e1 counts as floating point and is refused like 30.0. 4294967296 is one past the u32
// range, and null is refused for a required u32.
TEST(ApiBody, PlanFields) {
  const std::string base = R"("name":"n","paths":["a"],"exclude_patterns":[],"schedule_type":"manual")";
  struct Case {
    std::string rest;
    unsigned status;
    std::string text;
  };
  const Case cases[] = {
      {R"("retention_days":-1)", 422,
       std::string(kDecode) + "retention_days: invalid value: integer `-1`, expected u32 at line 1 column 92"},
      {R"("retention_days":30.0)", 422,
       std::string(kDecode) + "retention_days: invalid type: floating point `30.0`, expected u32 at line 1 column 94"},
      {R"("retention_days":3e1)", 422,
       std::string(kDecode) + "retention_days: invalid type: floating point `30.0`, expected u32 at line 1 column 93"},
      {R"("retention_days":4294967296)", 422,
       std::string(kDecode) + "retention_days: invalid value: integer `4294967296`, expected u32 at line 1 column 100"},
      {R"("retention_days":null)", 422,
       std::string(kDecode) + "retention_days: invalid type: null, expected u32 at line 1 column 94"},
      {R"("schedule_interval_minutes":"5","retention_days":1)", 422,
       std::string(kDecode) + "schedule_interval_minutes: invalid type: string \"5\", expected u32 at line 1 column 104"},
      {R"("run_missed_schedule":1,"retention_days":1)", 422,
       std::string(kDecode) + "run_missed_schedule: invalid type: integer `1`, expected a boolean at line 1 column 96"},
      {R"("retention_days":1)", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    const auto answer = answer_for<CreateBackupSetData>(json_request("{" + base + "," + c.rest + "}"));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.text);
  }

  // The desktop program sends the plan's id as well: skipped, the path names the plan.
  auto update = read_json_body<UpdateBackupSetData>(json_request(
      "{\"id\":\"other\"," + base +
      R"(,"schedule_interval_minutes":null,"schedule_time":null,"retention_days":7})"));
  ASSERT_TRUE(update) << update.error().message();
  EXPECT_EQ(update->name, "n");
  EXPECT_EQ(update->paths, std::vector<std::string>{"a"});
  // An absent run_missed_schedule reads as false, and null is accepted for the interval and the
  // time.
  EXPECT_FALSE(update->schedule_interval_minutes);
  EXPECT_FALSE(update->schedule_time);
  EXPECT_FALSE(update->run_missed_schedule);
  EXPECT_EQ(update->retention_days, 7u);

  // The array form fills fields by position. With seven elements the seventh, 7, lands on
  // run_missed_schedule and fails at column 47. With a boolean inserted before it, the eighth goes
  // to retention_days and the record decodes.
  auto array_form = read_json_body<CreateBackupSetData>(
      json_request(R"(["n",["a","b"],["*.tmp"],"daily",null,"02:30",7])"));
  ASSERT_FALSE(array_form);
  EXPECT_EQ(array_form.error().message(),
            std::string(kDecode) + "run_missed_schedule: invalid type: integer `7`, expected a boolean at line 1 column 47");
  array_form = read_json_body<CreateBackupSetData>(
      json_request(R"(["n",["a","b"],["*.tmp"],"daily",null,"02:30",true,7])"));
  ASSERT_TRUE(array_form) << array_form.error().message();
  EXPECT_EQ(array_form->schedule_time, "02:30");
  EXPECT_EQ(array_form->exclude_patterns, std::vector<std::string>{"*.tmp"});
}

// bandwidth_limit_mbps may be absent or null, both read as no limit, and takes integers or
// decimals. backup_hour is a u8, so 25 passes decoding and 300 is a 422.
TEST(ApiBody, SettingsFields) {
  auto settings = [](std::string_view bandwidth, std::string_view hour) {
    std::string text = "{";
    // An empty bandwidth leaves the key out, which tests absence rather than null.
    if (!bandwidth.empty()) text += "\"bandwidth_limit_mbps\":" + std::string(bandwidth) + ",";
    text += R"("schedule_enabled":true,"notifications_enabled":false,"auto_start":true,"backup_hour":)";
    text += std::string(hour) + R"(,"backup_minute":5,"preferred_language":"sk"})";
    return read_json_body<Settings>(json_request(text));
  };
  auto absent = settings("", "2");
  ASSERT_TRUE(absent);
  // The aggregate follows field order: bandwidth, the three flags, hour, minute, language.
  EXPECT_EQ(*absent, (Settings{std::nullopt, true, false, true, 2, 5, "sk"}));
  ASSERT_TRUE(settings("null", "2"));
  EXPECT_FALSE(settings("null", "2")->bandwidth_limit_mbps);
  EXPECT_EQ(settings("2.5", "2")->bandwidth_limit_mbps, 2.5f);
  EXPECT_EQ(settings("3", "2")->bandwidth_limit_mbps, 3.0f);
  EXPECT_EQ(settings("", "25")->backup_hour, 25);  // range checks belong to the route

  // The answer form of GET /api/settings: every key, null for no limit, ".0" kept.
  Settings answer{10.0f, true, false, true, 2, 5, "sk"};
  EXPECT_EQ(json_response(200, answer).body,
            R"({"bandwidth_limit_mbps":10.0,"schedule_enabled":true,"notifications_enabled":false,)"
            R"("auto_start":true,"backup_hour":2,"backup_minute":5,"preferred_language":"sk"})");
  answer.bandwidth_limit_mbps.reset();
  // The first 30 bytes run from the opening brace through null, its comma and the next quote.
  EXPECT_EQ(json_response(200, answer).body.substr(0, 30), R"({"bandwidth_limit_mbps":null,")");

  auto too_big = settings("", "300");
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().status(), 422u);
  // detail is the text after the kDecode prefix that message() adds.
  EXPECT_EQ(too_big.error().detail, "backup_hour: invalid value: integer `300`, expected u8 at line 1 column 90");
  // Keys match exactly, so scheduleEnabled is skipped as unknown, and the only failure is the
  // missing preferred_language at the end of the object.
  auto camel = read_json_body<Settings>(json_request(
      R"({"scheduleEnabled":true,"schedule_enabled":true,"notifications_enabled":false,"auto_start":true,"backup_hour":1,"backup_minute":5})"));
  ASSERT_FALSE(camel);
  EXPECT_EQ(camel.error().detail, "missing field `preferred_language` at line 1 column 130");
}

// state takes a lower-case variant word, or an object whose single key is that word. A word in
// another case is a 422 naming the variants, while null or a number is reported as a 400 with the
// kParse prefix and the field name.
TEST(ApiBody, WizardState) {
  struct Case {
    std::string body;
    unsigned status;
    std::string text;
    store::GuideStepState state = store::GuideStepState::Pending;
  };
  const Case cases[] = {
      {R"({"state":"done"})", 200, "", store::GuideStepState::Done},
      {R"({"state":"skipped"})", 200, "", store::GuideStepState::Skipped},
      {R"({"state":{"done":null}})", 200, "", store::GuideStepState::Done},
      {R"({"state":"Done"})", 422,
       std::string(kDecode) + "state: unknown variant `Done`, expected one of `pending`, `done`, `skipped` at line 1 column 15"},
      {R"({"state":null})", 400, std::string(kParse) + "state: expected value at line 1 column 13"},
      {R"({"state":1})", 400, std::string(kParse) + "state: expected value at line 1 column 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto wizard = read_json_body<WizardPayload>(json_request(c.body));
    if (c.status == 200) {
      ASSERT_TRUE(wizard) << wizard.error().message();
      EXPECT_EQ(wizard->state, c.state);
    } else {
      ASSERT_FALSE(wizard);
      EXPECT_EQ(wizard.error().status(), c.status);
      EXPECT_EQ(wizard.error().message(), c.text);
    }
  }
}

// The optional body of POST /api/auth/start, through the router: no rejection of any kind.
TEST(ApiBody, OptionalBodyIsSwallowed) {
  // The flag stays false, so the update gate never refuses here.
  std::atomic<bool> updating{false};
  RouteHandlers handlers;
  handlers.emplace("start_auth_handler",
                   with_optional_body<AuthStartRequest>([](const RouteCall&, std::optional<AuthStartRequest> body) {
                     return http::ServerResponse::text(200, !body ? "none" : body->add_profile ? "add" : "plain");
                   }));
  auto router = build_router({kToken, &updating}, std::move(handlers));
  struct Case {
    std::vector<http::Header> headers;
    std::string body;
    std::string seen;
  };
  // An unknown key still decodes, giving "plain". A wrong type, broken JSON, a non-JSON type or a
  // body past the limit all give "none".
  const Case cases[] = {
      {{}, "", "none"},
      {{json_type()}, R"({"add_profile":true})", "add"},
      {{json_type()}, R"({"addProfile":true})", "plain"},
      {{json_type()}, R"({"add_profile":"yes"})", "none"},
      {{json_type()}, "{", "none"},
      {{{"content-type", "text/plain"}}, R"({"add_profile":true})", "none"},
      {{json_type()}, R"({"add_profile":true})" + std::string(MAX_JSON_BODY_BYTES, ' '), "none"},
  };
  for (const Case& c : cases) {
    // Truncating to 40 bytes keeps the padded case's trace short.
    SCOPED_TRACE(c.body.substr(0, 40));
    auto headers = c.headers;
    headers.push_back(token_header());
    const auto answer = serve(*router, request("POST", "/api/auth/start", headers, c.body));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, c.seen);
  }
}

// A required body through the router: the content type is refused before the
// body is read, and a rejection keeps the handler from running.
TEST(ApiBody, RequiredBodyThroughTheRouter) {
  std::atomic<bool> updating{false};
  int runs = 0;
  RouteHandlers handlers;
  handlers.emplace("restore_handler", with_body<RestoreRequest>([&](const RouteCall&, RestoreRequest body) {
                     ++runs;
                     return http::ServerResponse::text(200, body.snapshot_id + " " + body.target_path);
                   }));
  auto router = build_router({kToken, &updating}, std::move(handlers));

  // before_body works on the head alone. Without a JSON content type it answers 415 before any
  // body is read; with one it sets the limit to MAX_JSON_BODY_BYTES and leaves tolerate_over_limit
  // unset.
  const auto early = router->before_body(request("POST", "/api/restore", {token_header()}).head);
  ASSERT_TRUE(early.answer);
  EXPECT_EQ(early.answer->status, 415u);
  const auto reading = router->before_body(request("POST", "/api/restore", {token_header(), json_type()}).head);
  EXPECT_FALSE(reading.answer);
  EXPECT_EQ(reading.body_limit, MAX_JSON_BODY_BYTES);
  EXPECT_FALSE(reading.tolerate_over_limit);

  // The empty object lacks required fields. The 422 and runs still at 0 show that a rejection
  // keeps the handler from running.
  EXPECT_EQ(serve(*router, request("POST", "/api/restore", {token_header(), json_type()}, "{}")).status, 422u);
  EXPECT_EQ(runs, 0);
  const auto taken = serve(*router, request("POST", "/api/restore", {token_header(), json_type()},
                                            R"({"snapshot_id":"s","paths":["/a"],"target_path":"/t"})"));
  EXPECT_EQ(taken.body, "s /t");
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace ormavel::daemon::api
