/*
 * Pins how the UI's record types read and write JSON. Each case round-trips input through
 * from_text and to_text and compares the result with the exact output text or the exact error
 * message. The cases cover several behaviours: defaults for left-out keys, unknown keys being
 * dropped, integer ranges and types, and duplicate fields. They also cover the positional array
 * form with its length rules, nested records, and maps. Errors are compared as "error: " plus the
 * message, so the reader's position information never enters the comparison.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "records/activity.h"
#include "records/plans.h"
#include "records/restore.h"
#include "records/settings.h"
#include "records/signin.h"
#include "records/status.h"

namespace ormavel::ui {
namespace {

using ::testing::HasSubstr;
namespace json = core::json;

// Reads `input` as T and writes it again: the text, or "error: <message>".
template <class T>
std::string round_trip(std::string_view input) {
  // A failed read returns its error, whose text field holds the message that the expected strings
  // match.
  auto value = json::from_text<T>(input);
  if (!value) return "error: " + value.error().text;
  return json::to_text(*value);
}

struct Case {
  std::string_view input;
  std::string_view expected;  // output text, or "error: " and the message without position
};

template <class T>
void run_cases(const std::vector<Case>& cases) {
  // Each mismatch is reported with its input, so a failing case can be found in the long lists.
  for (const auto& c : cases) EXPECT_EQ(round_trip<T>(c.input), c.expected) << c.input;
}

// An operation whose progress is an integer, whose speed has more digits than a 32-bit float
// keeps, with a null eta and an unknown extra key.
constexpr std::string_view kOp =
    R"({"operation_type":"backup","progress":42,"files_processed":1,"files_total":2,"bytes_processed":3,)"
    R"("bytes_total":4,"speed_mbps":33.333333333,"eta_seconds":null,"extra":[1,{"a":2}]})";

// Object keys may arrive in any order, and unknown keys such as newer and extra are dropped.
// Progress 42 is written as 42.0, and speed_mbps 33.333333333 comes back as 33.333332, a 32-bit
// float's precision. A nested user or organization object must still carry its own required
// fields.
TEST(StatusRecords, ObjectFormDefaultsNullsAndLimits) {
  // Left-out keys come back as false or null, and quota_total at the u64 maximum passes unchanged.
  // Integer fields reject -1 and 1.5, and 2^64 is already held as a float, hence the floating
  // point message. retention_days_max rejects 4294967296 as above u32, and a repeated key or a
  // null boolean fails. The array form needs all 11 positions, and a bare string is the wrong
  // type.
  run_cases<StatusResponse>({
      // An older daemon's answer: no reauth_required, no state_error, no subscription.
      {R"({"connected":false,"authenticated":false,"quota_used":0,"quota_total":18446744073709551615})",
       R"({"connected":false,"authenticated":false,"reauth_required":false,"state_error":null,"last_backup":null,)"
       R"("current_operation":null,"quota_used":0,"quota_total":18446744073709551615,"user":null,)"
       R"("organization":null,"subscription":null})"},
      {std::string(R"({"quota_total":2,"subscription":{},"current_operation":)") + std::string(kOp) +
           R"(,"quota_used":1,"authenticated":true,"connected":true,"newer":"x"})",
       R"({"connected":true,"authenticated":true,"reauth_required":false,"state_error":null,"last_backup":null,)"
       R"("current_operation":{"operation_type":"backup","backup_set_name":null,"progress":42.0,"current_file":null,)"
       R"("files_processed":1,"files_total":2,"bytes_processed":3,"bytes_total":4,"speed_mbps":33.333332,)"
       R"("eta_seconds":null},"quota_used":1,"quota_total":2,"user":null,"organization":null,)"
       R"("subscription":{"retention_days_min":null,"retention_days_max":null}})"},
      {R"({"connected":true,"authenticated":true,"quota_used":1,"quota_total":2,"user":{}})",
       "error: missing field `id`"},
      {R"({"connected":true,"authenticated":true,"quota_used":1,"quota_total":2,"organization":{"id":"o","name":"n"}})",
       "error: missing field `quota_bytes`"},
      {R"({"connected":true,"authenticated":true,"quota_used":-1,"quota_total":2})",
       "error: invalid value: integer `-1`, expected u64"},
      {R"({"connected":true,"authenticated":true,"quota_used":1.5,"quota_total":2})",
       "error: invalid type: floating point `1.5`, expected u64"},
      {R"({"connected":true,"authenticated":true,"quota_used":18446744073709551616,"quota_total":2})",
       "error: invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"connected":true,"connected":true,"authenticated":true,"quota_used":1,"quota_total":2})",
       "error: duplicate field `connected`"},
      {R"({"connected":null,"authenticated":true,"quota_used":1,"quota_total":2})",
       "error: invalid type: null, expected a boolean"},
      {R"({"connected":true,"authenticated":true,"quota_used":1,"quota_total":2,"subscription":{"retention_days_max":4294967296}})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {"[]", "error: invalid length 0, expected struct StatusResponse with 11 elements"},
      {"[true,true]", "error: invalid length 4, expected struct StatusResponse with 11 elements"},
      {"[true,true,false,null,null,null,1]", "error: invalid length 7, expected struct StatusResponse with 11 elements"},
      {"[true,true,false,null,null,null,1,2,null,null,null]",
       R"({"connected":true,"authenticated":true,"reauth_required":false,"state_error":null,"last_backup":null,)"
       R"("current_operation":null,"quota_used":1,"quota_total":2,"user":null,"organization":null,"subscription":null})"},
      {"\"status\"", "error: invalid type: string \"status\", expected struct StatusResponse"},
  });
}

// One complete value must fill the text: empty input, a 12-element array, trailing text and a
// trailing comma after the last member all fail.
TEST(StatusRecords, WholeTextMustBeOneValue) {
  for (std::string_view bad : {"", "[true,true,false,null,null,null,1,2,null,null,null,1]",
                               R"({"connected":true,"authenticated":true,"quota_used":1,"quota_total":2} x)",
                               R"({"connected":true,"authenticated":true,"quota_used":1,"quota_total":2,})"}) {
    EXPECT_FALSE(json::from_text<StatusResponse>(bad)) << bad;
  }
}

TEST(SettingsRecords, FloatsBytesAndRequiredFields) {
  // backup_hour 24 is accepted, showing that only the u8 range, up to 255, is enforced when
  // reading.
  constexpr std::string_view tail =
      R"("schedule_enabled":true,"notifications_enabled":false,"auto_start":true,"backup_hour":24,"backup_minute":0,"preferred_language":"de"})";
  const auto with = [&](std::string_view head) { return std::string("{") + std::string(head) + std::string(tail); };
  // bandwidth_limit_mbps is optional: left out gives null, 10 is written as 10.0, and 1e39 comes
  // back as null instead of failing. An hour of 256 or 2.0 fails, preferred_language is required,
  // and 6 positions fall short of 7.
  run_cases<Settings>({
      {with(""), std::string(R"({"bandwidth_limit_mbps":null,)") + std::string(tail)},
      {with(R"("bandwidth_limit_mbps":10,)"), std::string(R"({"bandwidth_limit_mbps":10.0,)") + std::string(tail)},
      {with(R"("bandwidth_limit_mbps":0.1,)"), std::string(R"({"bandwidth_limit_mbps":0.1,)") + std::string(tail)},
      {with(R"("bandwidth_limit_mbps":1e39,)"), std::string(R"({"bandwidth_limit_mbps":null,)") + std::string(tail)},
      {R"({"schedule_enabled":true,"notifications_enabled":false,"auto_start":true,"backup_hour":256,"backup_minute":0,"preferred_language":"en"})",
       "error: invalid value: integer `256`, expected u8"},
      {R"({"schedule_enabled":true,"notifications_enabled":false,"auto_start":true,"backup_hour":2.0,"backup_minute":0,"preferred_language":"en"})",
       "error: invalid type: floating point `2.0`, expected u8"},
      {R"({"schedule_enabled":true,"notifications_enabled":false,"auto_start":true,"backup_hour":2,"backup_minute":0})",
       "error: missing field `preferred_language`"},
      {R"([null,true,false,true,1,2])", "error: invalid length 6, expected struct Settings with 7 elements"},
  });
  // An unknown wizard value and repeated tour names pass through unchanged, but tours_seen must be
  // a list, so null fails.
  run_cases<GuideRecord>({
      {R"({"schema_version":2,"wizard":"unknown","tours_seen":["main","main"],"recovery_phrase_exported":false,"restore_tried":true,"checklist_dismissed":false})",
       R"({"schema_version":2,"wizard":"unknown","tours_seen":["main","main"],"recovery_phrase_exported":false,"restore_tried":true,"checklist_dismissed":false})"},
      {R"({"schema_version":1,"wizard":"done","tours_seen":null,"recovery_phrase_exported":false,"restore_tried":true,"checklist_dismissed":false})",
       "error: invalid type: null, expected a sequence"},
  });
  // AppInfo is only written here, and its keys come out in field order.
  EXPECT_EQ(json::to_text(AppInfo{"Ormavel", "1.0.2", "147", "1.0.2+147", "Proprietary"}),
            R"({"app_name":"Ormavel","version":"1.0.2","build_number":"147","full_version":"1.0.2+147","app_license":"Proprietary"})");
}

TEST(PlanRecords, DefaultsLeftOutKeysAndArrayLengths) {
  constexpr std::string_view plan_head =
      R"("id":"p1","name":"Docs","paths":["/a"],"exclude_patterns":[],"schedule_type":"daily","schedule_interval_minutes":null,)"
      R"("schedule_time":null,"run_missed_schedule":true,"retention_days":30,"last_backup":null,"status":"idle",)";
  // Left-out paused and is_org_mandated default to false and are written out, while
  // remote_backup_set_id and last_manifest_hash are dropped. The org_policy fields appear only
  // when present. In the positional form 14 elements are accepted with the rest defaulted, but 13
  // or 12 fail against 17.
  run_cases<BackupSet>({
      {std::string("{") + std::string(plan_head) +
           R"("total_size":5,"file_count":6,"remote_backup_set_id":"r","last_manifest_hash":"h"})",
       std::string("{") + std::string(plan_head) + R"("paused":false,"total_size":5,"file_count":6,"is_org_mandated":false})"},
      {std::string("{") + std::string(plan_head) +
           R"("paused":true,"total_size":5,"file_count":6,"is_org_mandated":true,"org_policy_id":"op","org_policy_version":3})",
       std::string("{") + std::string(plan_head) +
           R"("paused":true,"total_size":5,"file_count":6,"is_org_mandated":true,"org_policy_id":"op","org_policy_version":3})"},
      {R"(["p","n",[],[],"t",null,null,false,1,null,"s",false,2,3])",
       R"({"id":"p","name":"n","paths":[],"exclude_patterns":[],"schedule_type":"t","schedule_interval_minutes":null,"schedule_time":null,"run_missed_schedule":false,"retention_days":1,"last_backup":null,"status":"s","paused":false,"total_size":2,"file_count":3,"is_org_mandated":false})"},
      {R"(["p","n",[],[],"t",null,null,false,1,null,"s",false,2])",
       "error: invalid length 13, expected struct BackupSet with 17 elements"},
      {R"(["p","n",[],[],"t",null,null,false,1,null,"s"])",
       "error: invalid length 12, expected struct BackupSet with 17 elements"},
  });
  // Duplicate paths are kept as given, the unknown theme is dropped, and both left-out schedule
  // fields are written as null; a non-string path fails.
  run_cases<CreateBackupSetData>({
      {R"({"name":"n","paths":["/a","/a"],"exclude_patterns":[],"schedule_type":"x","run_missed_schedule":false,"retention_days":30,"theme":"dark"})",
       R"({"name":"n","paths":["/a","/a"],"exclude_patterns":[],"schedule_type":"x","schedule_interval_minutes":null,"schedule_time":null,"run_missed_schedule":false,"retention_days":30})"},
      {R"({"name":"n","paths":[1],"exclude_patterns":[],"schedule_type":"x","run_missed_schedule":false,"retention_days":30})",
       "error: invalid type: integer `1`, expected a string"},
  });
  // has_key is required, while device_platform and last_backup default to null.
  run_cases<OtherDeviceSet>({
      {R"({"id":"i","name":"n","paths":[],"device_name":"d","has_key":true})",
       R"({"id":"i","name":"n","paths":[],"device_name":"d","device_platform":null,"last_backup":null,"has_key":true})"},
      {R"({"id":"i","name":"n","paths":[],"device_name":"d"})", "error: missing field `has_key`"},
  });
}

TEST(RestoreAndActivityRecords, OptionalKeysAndMaps) {
  // file_id is dropped, modified defaults to null and size is required.
  run_cases<FileEntry>({
      {R"({"path":"/a","name":"a","is_dir":false,"size":1,"file_id":"f"})",
       R"({"path":"/a","name":"a","is_dir":false,"size":1,"modified":null})"},
      {R"({"path":"/a","name":"a","is_dir":false})", "error: missing field `size`"},
  });
  // Every other field is present, yet a snapshot without status still fails.
  run_cases<Snapshot>({{R"({"id":"s","backup_set_id":"b","backup_set_name":"n","created_at":"t","total_size":1,"file_count":2})",
                        "error: missing field `status`"}});
  // params, when left out, is not written at all, unlike backup_set_name, which becomes null. For
  // a repeated params key the last value wins and keys come out sorted, and non-string values
  // fail. A 6-element positional form with null params reads, while 3 elements fail.
  run_cases<Activity>({
      {R"({"id":"1","activity_type":"backup_completed","message":"m","timestamp":"t"})",
       R"({"id":"1","activity_type":"backup_completed","message":"m","timestamp":"t","backup_set_name":null})"},
      {R"({"id":"1","activity_type":"x","message":"m","params":{"b":"2","a":"1","a":"3"},"timestamp":"t","backup_set_name":"p","error_code":"E"})",
       R"({"id":"1","activity_type":"x","message":"m","params":{"a":"3","b":"2"},"timestamp":"t","backup_set_name":"p","error_code":"E"})"},
      {R"({"id":"1","activity_type":"x","message":"m","params":{"a":1},"timestamp":"t"})",
       "error: invalid type: integer `1`, expected a string"},
      {R"(["1","x","m",null,"t","p"])", R"({"id":"1","activity_type":"x","message":"m","timestamp":"t","backup_set_name":"p"})"},
      {R"(["1","x","m"])", "error: invalid length 4, expected struct Activity with 7 elements"},
  });
  // A whole list fails with one bad element.
  EXPECT_FALSE(json::from_text<std::vector<Activity>>(
      R"([{"id":"1","activity_type":"x","message":"m","timestamp":"t"},{"id":"2"}])"));
}

TEST(SignInRecords, NestedRecordsAndProfiles) {
  // access_token and error are written as null when absent; status is required.
  run_cases<AuthPollResponse>({
      {R"({"status":"approved","user":{"id":"u","email":"e","name":"n"},"organization":null})",
       R"({"status":"approved","access_token":null,"user":{"id":"u","email":"e","name":"n"},"organization":null,"error":null})"},
      {R"({"user":null})", "error: missing field `status`"},
  });
  // A profile list reads only from an array; a single object fails as a map.
  run_cases<std::vector<SubscriberProfile>>({
      {"[]", "[]"},
      {R"([{"namespace":"a","active":true,"subscriber_type":"t","subscriber_name":"s","user_email":"e","quota_bytes":1}])",
       R"([{"namespace":"a","active":true,"subscriber_type":"t","subscriber_name":"s","user_email":"e","quota_bytes":1}])"},
      {R"({"namespace":"a"})", "error: invalid type: map, expected a sequence"},
  });
  // A negative expires_in fails because the field is unsigned.
  run_cases<AuthStartResponse>({{R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":-5,"interval":1})",
                                 "error: invalid value: integer `-5`, expected u64"}});
}

}  // namespace
}  // namespace ormavel::ui
