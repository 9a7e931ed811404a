/*
 * Checks the JSON wire format of the device API in both directions. Requests are written
 * compactly, with keys in declared order and absent optionals left out. Answers are read strictly:
 * wrong types, out-of-range numbers, duplicate keys and missing required fields are refused, with
 * a message that names the field path. Some answer fields are optional or lenient, and some
 * records also read from a positional array. Three helpers route every read through
 * json::from_text, and the last test drives parse_json_answer to check its error text, its single
 * log line and the redacted body preview.
 */
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.h"
#include "ormavel/core/api/auth_wire.h"
#include "ormavel/core/api/backup_set.h"
#include "ormavel/core/api/chunk_plan.h"
#include "ormavel/core/api/device_context.h"
#include "ormavel/core/api/org_policy.h"
#include "ormavel/core/api/restore_url.h"
#include "ormavel/core/api/snapshot.h"

namespace ormavel::core::api {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// "" when `text` reads as T, else the reader's error without its position.
template <class T>
std::string refusal(std::string_view text) {
  // Applies the answer depth limit, so the nesting tests below hit the same cap; read() uses
  // default options instead. Positions are dropped so each expected message does not depend on
  // where the fault sits in the text.
  auto read = json::from_text<T>(text, json::ReadOptions{.max_depth = kAnswerMaxDepth});
  return read ? std::string() : read.error().message_without_position();
}

// One reading case: a JSON text and the exact refusal message expected for it.
struct ReadCase {
  std::string_view text;
  std::string_view error;  // empty: accepted
};

// Streams the offending text on failure, so a failing row in a long table can be identified.
template <class T>
void expect_reads(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(refusal<T>(c.text), c.error) << c.text;
}

// Reads a text that is expected to be accepted, for tests that go on to inspect the resulting
// value.
template <class T>
T read(std::string_view text) {
  auto value = json::from_text<T>(text);
  // The streamed message is evaluated only when the assertion fails, so error() is touched only
  // when there is no value.
  EXPECT_TRUE(value.has_value()) << text << ": " << value.error().message();
  // Returns a default T on failure, so the test reports its later expectations instead of
  // dereferencing an empty result.
  return value ? std::move(*value) : T{};
}

// Compares the exact output strings, so any added whitespace, reordering or unexpected key fails
// the test.
TEST(ApiWireRequests, BodiesAreCompactInDeclaredOrderWithNoneLeftOut) {
  // Positional order is mode, scan interval, schedule type, schedule time and run-missed flag, as
  // the expected JSON below spells out.
  Schedule daily{"periodic", 86400, "daily", "02:30", true};
  CreateRemoteBackupSet full{"dev-1", "Docs", {"C:\\Users\\a"}, {"*.tmp"}, daily,
                             RetentionPolicy{30, 30, 1}, EncryptionInfo{"v1", std::string(32, 'a')},
                             "pol-1", 4};
  // Absent retention and policy optionals vanish from the output, but empty path lists are still
  // written as [] and a default Schedule still writes its mode, interval and flag. Setting only
  // the key id still emits scheme "v1".
  CreateRemoteBackupSet bare{"dev-1", "Docs", {}, {}, Schedule{}, std::nullopt,
                             EncryptionInfo{.client_master_key_id = "k"}, std::nullopt, std::nullopt};
  // Every update field is optional: a default update writes "{}", and setting only status writes
  // just that key.
  UpdateRemoteBackupSet pause;
  pause.status = "paused";
  UpdateRemoteBackupSet run;
  run.name = "Docs";
  run.paths = std::vector<std::string>{"a"};
  // An explicitly empty list is written as [], which keeps "clear the list" distinct from "leave
  // unchanged".
  run.exclude_patterns = std::vector<std::string>{};
  run.schedule = Schedule{"continuous", 300, "continuous", std::nullopt, false};
  // Only keep_last is set, so only keep_last is written.
  run.retention = RetentionPolicy{7, std::nullopt, std::nullopt};
  run.status = "active";
  // Values 1 to 6 map in order to total_files through existing_chunks, which makes any field swap
  // visible in the output.
  const SnapshotStats stats{1, 2, 3, 4, 5, 6};
  ManifestFile file{"/root/a.txt", "file", 10, 1700000000, "0644", std::string(64, 'f'),
                    std::vector<ChunkRef>{{"c1", 0, 4}, {"c2", 4, 6}}};
  // With no chunks the key is omitted. The directory has neither hash nor chunks, so neither key
  // appears for it.
  ManifestFile empty{"/root/e", "file", 0, 0, "0444", std::string(64, 'e'), std::nullopt};
  ManifestFile dir{"/root", "directory", 4096, 5, "0755", std::nullopt, std::nullopt};

  // The cases cover escaping of an embedded quote and a backslash, and the largest u64 written as
  // an exact integer with no float rounding. They also show a default restore request still
  // writing mode "download".
  const std::pair<std::string, std::string_view> cases[] = {
      {json::to_text(DeviceStartRequest{"pc", "windows", "0.1.2", "fp"}),
       R"({"device_name":"pc","platform":"windows","client_version":"0.1.2","hardware_fingerprint":"fp"})"},
      {json::to_text(DevicePollRequest{"dc"}), R"({"device_code":"dc"})"},
      {json::to_text(RefreshRequest{"r\"1"}), R"({"refresh_token":"r\"1"})"},
      {json::to_text(full),
       R"({"device_id":"dev-1","name":"Docs","paths":["C:\\Users\\a"],"exclude_patterns":["*.tmp"],)"
       R"("schedule":{"mode":"periodic","scan_interval_seconds":86400,"schedule_type":"daily",)"
       R"("schedule_time":"02:30","run_missed_schedule":true},)"
       R"("retention":{"keep_last":30,"keep_daily":30,"keep_monthly":1},)"
       R"("encryption":{"scheme":"v1","client_master_key_id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},)"
       R"("org_policy_id":"pol-1","org_policy_version":4})"},
      {json::to_text(bare),
       R"({"device_id":"dev-1","name":"Docs","paths":[],"exclude_patterns":[],)"
       R"("schedule":{"mode":"","scan_interval_seconds":0,"run_missed_schedule":false},)"
       R"("encryption":{"scheme":"v1","client_master_key_id":"k"}})"},
      {json::to_text(UpdateRemoteBackupSet{}), "{}"},
      {json::to_text(pause), R"({"status":"paused"})"},
      {json::to_text(run),
       R"({"name":"Docs","paths":["a"],"exclude_patterns":[],"schedule":{"mode":"continuous",)"
       R"("scan_interval_seconds":300,"schedule_type":"continuous","run_missed_schedule":false},)"
       R"("retention":{"keep_last":7},"status":"active"})"},
      {json::to_text(RetentionPolicy{}), "{}"},
      {json::to_text(CreateSnapshotRequest{"uuid", "2024-05-01T10:00:00+00:00", "full", std::nullopt}),
       R"({"local_snapshot_id":"uuid","start_time":"2024-05-01T10:00:00+00:00","snapshot_type":"full"})"},
      {json::to_text(FinishSnapshotRequest{"uploading", std::nullopt, std::nullopt, std::nullopt}),
       R"({"status":"uploading"})"},
      {json::to_text(FinishSnapshotRequest{"failed", "T", std::nullopt, "disk gone"}),
       R"({"status":"failed","end_time":"T","error_message":"disk gone"})"},
      {json::to_text(FinishSnapshotRequest{"completed", "T", stats, std::nullopt}),
       R"({"status":"completed","end_time":"T","stats":{"total_files":1,"total_bytes":2,"new_bytes":3,)"
       R"("deduplicated_bytes":4,"uploaded_chunks":5,"existing_chunks":6}})"},
      {json::to_text(ChunkPlanRequest{{{"l1", "h1", 18446744073709551615ull}}}),
       R"({"chunks":[{"local_id":"l1","hash":"h1","size":18446744073709551615}]})"},
      {json::to_text(ManifestRequest{{file, empty, dir}}),
       R"({"files":[{"path":"/root/a.txt","type":"file","size":10,"mtime":1700000000,"mode":"0644",)"
       R"("hash":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",)"
       R"("chunks":[{"chunk_id":"c1","offset":0,"length":4},{"chunk_id":"c2","offset":4,"length":6}]},)"
       R"({"path":"/root/e","type":"file","size":0,"mtime":0,"mode":"0444",)"
       R"("hash":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"},)"
       R"({"path":"/root","type":"directory","size":4096,"mtime":5,"mode":"0755"}]})"},
      {json::to_text(RestoreUrlsRequest{"download", {"f1", "f2"}}),
       R"({"mode":"download","file_ids":["f1","f2"]})"},
      {json::to_text(RestoreUrlRequest{}), R"({"mode":"download"})"},
      {json::to_text(KeyDeposit{"AAAA"}), R"({"key":"AAAA"})"},
  };
  for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
}

// Fractions appear only when nonzero and use 3, 6 or 9 digits, the smallest group that holds the
// value exactly. So 120 ms keeps its trailing zero as ".120", and 7 ns needs all nine digits.
TEST(ApiWireRequests, TimesAreUtcWithOffsetAndShortestFraction) {
  using namespace std::chrono;
  // Whole-second base, so the first expectation shows no fraction at all.
  const sys_seconds base = sys_days{2024y / 5 / 1} + 10h + 2min + 3s;
  EXPECT_EQ(wire_time(base), "2024-05-01T10:02:03+00:00");
  EXPECT_EQ(wire_time(base + 120ms), "2024-05-01T10:02:03.120+00:00");
  EXPECT_EQ(wire_time(base + 1us), "2024-05-01T10:02:03.000001+00:00");
  EXPECT_EQ(wire_time(base + 7ns), "2024-05-01T10:02:03.000000007+00:00");
}

TEST(ApiWireAnswers, SignInAndTokenRecords) {
  // Poll answer: null user or subscriber and unknown keys are accepted. Ids accept integer or
  // string but refuse floats and booleans, while organization_id and device_id must be strings.
  // Repeated keys, trailing text after the value, and the positional array form are also covered.
  expect_reads<LaravelPollResponse>({
      {R"({"status":"pending"})", ""},
      {R"({"status":"x","user":null,"subscriber":null,"extra":{"a":[1]}})", ""},
      {R"({"status":"a","user":{"id":4.2,"email":"e","name":"n"}})",
       "user.id: invalid type: floating point `4.2`, expected string or integer"},
      {R"({"status":"a","user":{"id":1,"email":"e"}})", "user: missing field `name`"},
      {R"({"status":"a","user":{"id":1,"email":"e","name":null}})",
       "user.name: invalid type: null, expected a string"},
      {R"({"status":"a","organization_id":17})",
       "organization_id: invalid type: integer `17`, expected a string"},
      {R"({"status":"a","subscriber":{"type":"user","id":true}})",
       "subscriber.id: invalid type: boolean `true`, expected string or integer"},
      {R"({"status":"a","status":"b"})", "duplicate field `status`"},
      {R"({"status":"a"} {})", "trailing characters"},
      {R"({"status":"a","device_id":5})", "device_id: invalid type: integer `5`, expected a string"},
      {R"(["approved","d","a","r"])", ""},
  });
  // expires_in is a float and takes 900.7, while interval must be an unsigned integer: 5.0, -1 and
  // "9"-style strings are refused. The positional form needs all five elements.
  expect_reads<LaravelStartResponse>({
      {R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":900.7,"interval":5})", ""},
      {R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":"9","interval":5})",
       "expires_in: invalid type: string \"9\", expected f64"},
      {R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":1,"interval":5.0})",
       "interval: invalid type: floating point `5.0`, expected u64"},
      {R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":1,"interval":-1})",
       "interval: invalid value: integer `-1`, expected u64"},
      {R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":1})",
       "missing field `interval`"},
      {R"(["d","u","v",1])", "invalid length 4, expected struct LaravelStartResponse with 5 elements"},
      {"7", "invalid type: integer `7`, expected struct LaravelStartResponse"},
  });
  // Unknown keys are ignored, but refresh_token is required.
  expect_reads<Tokens>({
      {R"({"access_token":"a","refresh_token":"r","x":1})", ""},
      {R"({"access_token":"a"})", "missing field `refresh_token`"},
  });
  EXPECT_EQ(refusal<RefreshResponse>(R"({"access_token":"a"})"), "missing field `refresh_token`");
  // Every field of the error answer is optional, so an empty object reads.
  EXPECT_EQ(refusal<LaravelErrorResponse>("{}"), "");

  const auto poll = read<LaravelPollResponse>(
      R"({"status":"approved","user":{"id":42,"email":"e","name":"n"},"subscriber":{"type":"t","id":-7}})");
  // Integer ids are kept as decimal text, so 42 becomes "42" and -7 keeps its sign.
  EXPECT_EQ(poll.user->id.value, "42");
  EXPECT_EQ(poll.subscriber->id.value, "-7");
  // 2^64 is past the u64 range, so the reader sees a float, which IdText then refuses. Ids beyond
  // 64-bit integers cannot be read.
  EXPECT_EQ(refusal<IdText>("18446744073709551616"),
            "invalid type: floating point `1.8446744073709552e19`, expected string or integer");
}

TEST(ApiWireAnswers, DeviceContextRecordsAndAccountValues) {
  // Every section is optional, but quota fields must be non-negative integers and may not be null.
  // Nested ids follow the same rules as in the sign-in records.
  expect_reads<DeviceContextResponse>({
      {"{}", ""},
      {R"({"subscription":{"quota_bytes":1,"plan":{"x":[]},"retention_days_min":null}})", ""},
      {R"({"organization":{"quota_bytes":null}})",
       "organization.quota_bytes: invalid type: null, expected u64"},
      {R"({"subscription":{"quota_bytes":-1}})",
       "subscription.quota_bytes: invalid value: integer `-1`, expected u64"},
      {R"({"subscription":{"used_bytes":1.5}})",
       "subscription.used_bytes: invalid type: floating point `1.5`, expected u64"},
      {R"({"subscriber":{"id":1.5}})", "subscriber.id: invalid type: floating point `1.5`, expected string or integer"},
      {R"({"device":{"id":7}})", "device.id: invalid type: integer `7`, expected a string"},
      {R"({"user":{"id":null},"user":{}})", "duplicate field `user`"},
  });

  // An answer text paired with the account that device_account should derive from it.
  struct Case {
    std::string_view text;
    DeviceAccount account;
  };
  // Kind follows subscriber.type when given, else "organization" if that section is present, else
  // "user". Organization-only slots are set, even to "", when the kind is organization and are
  // empty otherwise. Case three takes quota 100 from the subscription, not 500 from the
  // organization. The last two numbers are quota and used bytes, e.g. 7 and 3.
  const Case cases[] = {
      {R"({"user":{"id":42,"name":"Ann"}})",
       {"user", "42", "Ann", "42", "", "Ann", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, 0}},
      {R"({"organization":{},"subscriber":{"id":"s"}})",
       {"organization", "s", "", "", "", "", "", "", std::nullopt, std::nullopt, 0, 0}},
      {R"({"organization":{"quota_bytes":500},"subscriber":{"type":"user"},"subscription":{"quota_bytes":100}})",
       {"user", "", "", "", "", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 100, 0}},
      {R"({"subscriber":{"type":"organization","id":"o","name":"Org"},)"
       R"("subscription":{"quota_bytes":7,"used_bytes":3,"retention_days_max":90}})",
       {"organization", "o", "Org", "", "", "", "o", "Org", std::nullopt, 90, 7, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(device_account(read<DeviceContextResponse>(c.text)), c.account) << c.text;
}

TEST(ApiWireAnswers, BackupSetScheduleAndRetentionRecords) {
  // Null paths, exclude patterns and device_id read as absent, but a null status is refused.
  // Nested device and last_snapshot records need their own required fields. org_policy_version is
  // checked against u32 bounds, so 4294967295 passes and 4294967296 fails. The positional form
  // needs at least three elements, since name is third.
  expect_reads<BackupSet>({
      {R"({"paths":null,"exclude_patterns":null,"device_id":null,"id":"s","name":"n","u":{"v":1}})", ""},
      {R"({"id":"s","name":"n","status":null})", "status: invalid type: null, expected a string"},
      {R"({"id":"s","name":"n","device":{"id":"d"}})", "device: missing field `name`"},
      {R"({"id":"s","name":"n","device":null,"last_snapshot":null})", ""},
      {R"({"id":"s","name":"n","device":{"id":"d","name":"pc","platform":"Plan 9"}})", ""},
      {R"({"id":"s","name":"n","last_snapshot":{"status":"completed"}})", "last_snapshot: missing field `id`"},
      {R"({"id":"s","name":"n","org_policy_version":4294967295})", ""},
      {R"({"id":"s","name":"n","org_policy_version":4294967296})",
       "org_policy_version: invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"s","name":"n","org_policy_version":-1})",
       "org_policy_version: invalid value: integer `-1`, expected u32"},
      {R"({"id":"s","name":"n","org_policy_version":1.5})",
       "org_policy_version: invalid type: floating point `1.5`, expected u32"},
      {R"(["s",null,"n"])", ""},
      {R"(["s",null])", "invalid length 2, expected struct BackupSet with 14 elements"},
  });
  // The error path names the failing element, here the second entry of data.
  EXPECT_EQ(refusal<Response<std::vector<BackupSet>>>(
                R"({"data":[{"id":"1","name":"a"},{"id":"2"},{"id":"3","name":"c"}]})"),
            "data[1]: missing field `name`");

  const auto set = read<BackupSet>(R"({"id":"s","name":"n"})");
  // A minimal record leaves every optional empty and every list and string empty.
  EXPECT_FALSE(set.device_id || set.schedule || set.retention || set.last_snapshot || set.device ||
               set.client_master_key_id || set.org_policy_id || set.org_policy_version);
  EXPECT_TRUE(set.paths.empty() && set.exclude_patterns.empty() && set.status.empty());

  // interval_seconds is read as another name for scan_interval_seconds, so giving both counts as a
  // duplicate.
  expect_reads<Schedule>({
      {R"({"mode":"periodic","interval_seconds":3600})", ""},
      {R"({"interval_seconds":1,"scan_interval_seconds":2})", "duplicate field `scan_interval_seconds`"},
      {R"({"mode":null})", "mode: invalid type: null, expected a string"},
      {R"({"run_missed_schedule":null})", "run_missed_schedule: invalid type: null, expected a boolean"},
      {R"({"scan_interval_seconds":-5})", "scan_interval_seconds: invalid value: integer `-5`, expected u64"},
  });
  // Reading the alias and writing back gives the canonical key. A null schedule_type is dropped,
  // and a missing run_missed_schedule is written as false.
  EXPECT_EQ(json::to_text(read<Schedule>(R"({"mode":"periodic","interval_seconds":3600,"schedule_type":null})")),
            R"({"mode":"periodic","scan_interval_seconds":3600,"run_missed_schedule":false})");

  // Null and unknown keys are tolerated. A four-element array is refused as trailing characters,
  // so the positional form holds at most three values.
  expect_reads<RetentionPolicy>({
      {R"({"keep_daily":null,"keep_last":0,"other":"x"})", ""},
      {R"({"keep_last":-1})", "keep_last: invalid value: integer `-1`, expected u32"},
      {R"({"keep_last":4294967296})", "keep_last: invalid value: integer `4294967296`, expected u32"},
      {R"({"keep_last":5.0})", "keep_last: invalid type: floating point `5.0`, expected u32"},
      {R"({"keep_last":1,"keep_last":2})", "duplicate field `keep_last`"},
      {R"([1,2,3,4])", "trailing characters"},
  });
  // A one-element array fills keep_last and leaves the other two absent.
  EXPECT_EQ(read<RetentionPolicy>("[7]"), (RetentionPolicy{7, std::nullopt, std::nullopt}));
}

TEST(ApiWireAnswers, SnapshotRecordsWithLenientStats) {
  // start_time may be null, but status and backup_set_id may not. Malformed JSON inside stats is
  // still refused.
  expect_reads<Snapshot>({
      {R"({"id":"p","start_time":null})", ""},
      {R"({"id":"p","status":null})", "status: invalid type: null, expected a string"},
      {R"({"id":"p","backup_set_id":null})", "backup_set_id: invalid type: null, expected a string"},
      {R"({"id":"p","stats":{"total_files":1,}})", "stats: trailing comma"},
      {R"({"start_time":"t"})", "missing field `id`"},
  });
  struct StatsCase {
    std::string_view stats;
    SnapshotStats read;
  };
  // A stats value of the wrong type, a negative or fractional count, or a repeated key falls back
  // to all zeros instead of refusing the snapshot. Unknown keys are skipped, and a six-element
  // array fills the fields in order.
  const StatsCase stats[] = {
      {"null", {}},
      {R"("many")", {}},
      {R"({"total_files":-1})", {}},
      {R"({"total_files":1.5})", {}},
      {R"({"total_files":3,"total_files":4})", {}},
      {R"({"total_files":9,"x":[]})", {9, 0, 0, 0, 0, 0}},
      {"[1,2,3,4,5,6]", {1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : stats) {
    // Each stats text is wrapped in an otherwise valid snapshot, so the second check shows the
    // fallback leaves the other fields intact.
    const auto snapshot = read<Snapshot>(std::string(R"({"id":"p","status":"completed","stats":)") +
                                         std::string(c.stats) + "}");
    EXPECT_EQ(snapshot.stats, c.read) << c.stats;
    EXPECT_EQ(snapshot.status, "completed") << c.stats;
  }
  const auto bare = read<Snapshot>(R"({"id":"p"})");
  EXPECT_TRUE(bare.backup_set_id.empty() && bare.status.empty() && bare.start_time.empty());
  EXPECT_FALSE(bare.local_snapshot_id || bare.snapshot_type || bare.end_time || bare.immutable_until);

  // immutable_until is required and may not be null here, unlike in Snapshot. The positional form
  // needs all three elements.
  expect_reads<CreateSnapshotResponse>({
      {R"({"id":"p","status":"uploading","immutable_until":"t","x":1})", ""},
      {R"({"id":"p","status":"uploading","immutable_until":null})",
       "immutable_until: invalid type: null, expected a string"},
      {R"({"id":"p","status":"uploading"})", "missing field `immutable_until`"},
      {R"(["p","s"])", "invalid length 2, expected struct Response with 3 elements"},
  });

  // entries must be a list, and each entry needs a type. Children nest recursively.
  expect_reads<SnapshotTreeResponse>({
      {R"({"path":"/","entries":[{"name":"a","type":"directory","children":[{"name":"b","type":"file"}]}]})", ""},
      {R"({"path":"/","entries":null})", "entries: invalid type: null, expected a sequence"},
      {R"({"path":"/","entries":[{"name":"a","type":"file"},{"name":"b"}]})", "entries[1]: missing field `type`"},
  });
  // 126 nested nodes fit the answer limit of 127 levels; one more does not.
  auto tree = [](int depth) {
    // Each level opens an entry object and its children array, so depth d nests 2 + 2d containers
    // including the root object and entries.
    std::string text = R"({"path":"/","entries":[)";
    for (int i = 0; i < depth; ++i) text += R"({"name":"d","type":"directory","children":[)";
    for (int i = 0; i < depth; ++i) text += "]}";
    return text + "]}";
  };
  // tree(62) nests 126 containers and is accepted; tree(63) nests 128 and is refused.
  EXPECT_EQ(refusal<SnapshotTreeResponse>(tree(62)), "");
  EXPECT_THAT(refusal<SnapshotTreeResponse>(tree(63)), HasSubstr("recursion limit exceeded"));

  const auto listed = read<SnapshotTreeResponse>(
      R"({"path":"/","entries":[{"name":"x","type":"file","children":[]},{"name":"d","type":"directory","size":null}]})");
  // is_dir follows the type field, not the presence of children, so a "file" with an empty
  // children list is not a directory.
  EXPECT_FALSE(listed.entries[0].is_dir());
  EXPECT_TRUE(listed.entries[1].is_dir());
  // A null size reads as absent.
  EXPECT_FALSE(listed.entries[1].size);

  // An empty or root directory gives a leading slash, trailing slashes collapse to one separator,
  // and a relative directory stays relative.
  const std::tuple<std::string_view, std::string_view, std::string_view> paths[] = {
      {"", "a", "/a"}, {"/", "a", "/a"}, {"/docs//", "a", "/docs/a"}, {"docs", "a", "docs/a"}};
  for (const auto& [dir, name, path] : paths) EXPECT_EQ(tree_entry_path(dir, name), path);
}

TEST(ApiWireAnswers, ChunkPlanRecords) {
  // Shared chunk fields with a trailing comma, so each case appends its URL fields and closes the
  // object.
  const std::string head = R"({"local_id":"l","chunk_id":"c","hash":"h","size":1,)";
  using Plan = Wrapper<ChunkPlanResponse>;
  // The plan must sit under data, and a null summary is accepted. Summary counts are not checked
  // against the lists: five existing with a total of one still reads.
  expect_reads<Plan>({
      {R"({"data":{"existing":[],"upload":[],"summary":null},"meta":{"a":[{}]}})", ""},
      {R"({"data":{"existing":[],"upload":[],"summary":{"existing_count":5,"upload_count":0,"total_count":1}}})", ""},
      {R"({"existing":[],"upload":[]})", "missing field `data`"},
      {R"({"data":{"existing":[{"local_id":"l","chunk_id":"c","hash":"h","size":1,"locations":null}],"upload":[]}})",
       "data.existing[0].locations: invalid type: null, expected a sequence"},
      {R"({"data":{"existing":[{"local_id":"l","chunk_id":"c","hash":"h","size":1.0}],"upload":[]}})",
       "data.existing[0].size: invalid type: floating point `1.0`, expected u64"},
      {R"({"data":{"existing":[{"local_id":"l","chunk_id":"c","hash":"h","size":-1}],"upload":[]}})",
       "data.existing[0].size: invalid value: integer `-1`, expected u64"},
  });
  // upload_url is read as another name for chunk_url, so giving both is a duplicate. method and
  // storage_server_id may not be null, and header values must be strings. The last case drops the
  // trailing comma and closes the object, so no URL is present.
  expect_reads<ChunkUploadTarget>({
      {head + R"("upload_url":"https://s/1"})", ""},
      {head + R"("chunk_url":"https://s/1","upload_url":"https://s/2"})", "duplicate field `chunk_url`"},
      {head + R"("chunk_url":"u","method":null})", "method: invalid type: null, expected a string"},
      {head + R"("chunk_url":"u","headers":null})", "headers: invalid type: null, expected a map"},
      {head + R"("chunk_url":"u","storage_server_id":null})",
       "storage_server_id: invalid type: null, expected a string"},
      {head + R"("chunk_url":"u","headers":{"x-a":1}})", "headers.x-a: invalid type: integer `1`, expected a string"},
      {head.substr(0, head.size() - 1) + "}", "missing field `chunk_url`"},
  });
  const auto target = read<ChunkUploadTarget>(head + R"("upload_url":"https://s/1"})");
  EXPECT_EQ(target.chunk_url, "https://s/1");
  // method defaults to PUT when absent.
  EXPECT_EQ(target.method, "PUT");
  EXPECT_TRUE(target.headers.empty() && target.storage_server_id.empty());
  // The same head without a URL reads as an existing chunk with no locations.
  EXPECT_TRUE(read<ExistingChunk>(head.substr(0, head.size() - 1) + "}").locations.empty());
}

TEST(ApiWireAnswers, RestoreDescriptorAndKeyRecords) {
  // Left open so each case can append fields before closing the chunk.
  const std::string chunk = R"({"chunk_id":"c","offset":0,"length":3,"url":"https://s/c")";
  // Left open inside the chunks array, so cases append chunk objects or close the list.
  const std::string file = R"({"file_id":"f","path":"/a","size":3,"expires_at":"tomorrow","chunks":[)";
  // mtime must fit i64, and a field repeated after chunks is a duplicate. In the fourth case the
  // record closes before mtime, so the trailing text is refused before any range check. The
  // positional form takes eight elements.
  expect_reads<RestoreUrlResponse>({
      {file + chunk + "}]}", ""},
      {file + chunk + R"(,"headers":null}]})", "chunks[0].headers: invalid type: null, expected a map"},
      {file + chunk + R"(,"offset":1}]})", "chunks[0]: duplicate field `offset`"},
      {file + R"(]})" + R"(,"mtime":9223372036854775808})", "trailing characters"},
      {file + R"(],"mtime":9223372036854775808})", "mtime: invalid value: integer `9223372036854775808`, expected i64"},
      {file + R"(],"size":null})", "duplicate field `size`"},
      {R"({"file_id":"f","path":"/a","size":3,"chunks":[]})", "missing field `expires_at`"},
      {R"([null,null,null,"f","/a",0,[],"t"])", ""},
  });
  // Duplicate keys inside a headers map are accepted and the last one wins, unlike duplicate
  // record fields.
  const auto descriptor = read<RestoreUrlResponse>(file + chunk + R"(,"headers":{"a":"1","a":"2"}}]})");
  EXPECT_FALSE(descriptor.hash);
  EXPECT_EQ(descriptor.chunks[0].headers.at("a"), "2");

  using Batch = RestoreUrlsResponse;
  // The batch needs its files list and refuses a repeated one. Each file needs a path.
  expect_reads<Batch>({
      {R"({"files":[]})", ""},
      {R"({"data":[]})", "missing field `files`"},
      {R"({"files":[],"files":[]})", "duplicate field `files`"},
      {R"({"files":[{"file_id":"f"}]})", "files[0]: missing field `path`"},
      {"true", "invalid type: boolean `true`, expected struct Response with 1 element"},
  });
  // The key list also reads as a one-element array wrapping the list, but an empty array is
  // refused.
  expect_reads<Response<std::vector<Entry>>>({
      {R"({"data":[{"key_id":"k","key":"AAAA"}]})", ""},
      {R"({"data":[{"key_id":"k","key":null}]})", "data[0].key: invalid type: null, expected a string"},
      {R"([[{"key_id":"k","key":"AAAA"}]])", ""},
      {"[]", "invalid length 0, expected struct Response with 1 element"},
      {R"("x")", "invalid type: string \"x\", expected struct Response with 1 element"},
  });
  // A null top-level value is refused for a wrapper.
  EXPECT_EQ(refusal<Wrapper<Snapshot>>("null"), "invalid type: null, expected struct Wrapper with 1 element");
}

TEST(ApiWireAnswers, OrgPolicyAndDeviceEventRecords) {
  const std::string policy = R"({"data":[{"id":"p","organization_id":"o","name":"n","version":1)";
  // Platform names are case-sensitive lowercase variants, so "Windows" and "win" are refused. A
  // null platform, a null default_schedule and a null is_active are also refused. version is
  // required and checked against u32 bounds.
  expect_reads<OrgPoliciesResponse>({
      {R"({"data":[]})", ""},
      {policy + R"(,"rules":[{"path":"C:\\x","platform":"windows"}]}]})", ""},
      {policy + R"(,"rules":[{"path":"x","platform":"Windows"}]}]})",
       "data[0].rules[0].platform: unknown variant `Windows`, expected one of `windows`, `macos`, `linux`, `any`"},
      {policy + R"(,"rules":[{"path":"x","platform":"win"}]}]})",
       "data[0].rules[0].platform: unknown variant `win`, expected one of `windows`, `macos`, `linux`, `any`"},
      {policy + R"(,"rules":[{"path":"x","platform":null}]}]})", "data[0].rules[0].platform: expected value"},
      {policy + R"(,"default_schedule":null}]})",
       "data[0].default_schedule: invalid type: null, expected struct PolicyScheduleConfig"},
      {policy + R"(,"is_active":null}]})", "data[0].is_active: invalid type: null, expected a boolean"},
      {R"({"data":[{"id":"p","organization_id":"o","name":"n"}]})", "data[0]: missing field `version`"},
      {R"({"data":[{"id":"p","organization_id":"o","name":"n","version":-1}]})",
       "data[0].version: invalid value: integer `-1`, expected u32"},
      {R"({"data":[{"id":"p","organization_id":"o","name":"n","version":4294967296}]})",
       "data[0].version: invalid value: integer `4294967296`, expected u32"},
  });
  // Only path is given, so the remaining rule and policy fields show their defaults.
  const auto read_policy = read<OrgPoliciesResponse>(
      policy + R"(,"rules":[{"path":" x "}],"default_retention":{"keep_last":3}}]})");
  const auto& rule = read_policy.data[0].rules[0];
  // Both rule flags default to true and platform to Any. The path is kept as written, with its
  // spaces.
  EXPECT_TRUE(rule.mandatory && rule.backup_if_exists);
  EXPECT_EQ(rule.platform, PolicyPlatform::Any);
  EXPECT_EQ(rule.path, " x ");
  // is_active defaults to true, and default_schedule is present with an empty mode even when the
  // key is absent.
  EXPECT_TRUE(read_policy.data[0].is_active);
  EXPECT_EQ(read_policy.data[0].default_retention->keep_last, 3u);
  EXPECT_TRUE(read_policy.data[0].default_schedule.mode.empty());

  // Event payloads may hold any JSON. cursor is a required non-negative integer, and each event
  // needs an id.
  expect_reads<PollResponse>({
      {R"({"events":[{"id":1,"event":"x","payload":{"deep":[null]}}],"cursor":17})", ""},
      {R"({"events":[]})", "missing field `cursor`"},
      {R"({"events":[],"cursor":null})", "cursor: invalid type: null, expected u64"},
      {R"({"events":[],"cursor":-1})", "cursor: invalid value: integer `-1`, expected u64"},
      {R"({"events":[{"event":"policies.invalidated"}],"cursor":1})", "events[0]: missing field `id`"},
  });
}

// parse_json_answer must return an InvalidResponse error that names the URL. It carries the reader
// message with its position and a body preview, and logs one line with the same details.
TEST(ApiWireAnswers, RefusedAnswerIsLoggedWithRedactedPreview) {
  LogCapture log;
  http::Response answer;
  answer.status = 200;
  answer.url = "https://api.example.com/v1/snapshots/p";
  answer.body = "null";
  auto refused = parse_json_answer<Wrapper<Snapshot>>(answer);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ApiError::Kind::InvalidResponse);
  EXPECT_EQ(refused.error().message(),
            "Invalid response: Failed to parse response from https://api.example.com/v1/snapshots/p: "
            "invalid type: null, expected struct Wrapper with 1 element at line 1 column 4 \u2013 body: null");
  // A refused answer produces exactly one log line.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0],
            "ormavel_core::api::client Failed to deserialize https://api.example.com/v1/snapshots/p response: "
            "invalid type: null, expected struct Wrapper with 1 element at line 1 column 4. Body preview: null");

  // 2,000 characters of which the first 800 are two bytes each; a token is redacted.
  std::string long_body = R"({"access_token":"s3cret","x":")";
  // Each é is two bytes in UTF-8, so a byte-based cut must land on a character boundary within
  // this run.
  for (int i = 0; i < 1000; ++i) long_body += "\u00e9";
  long_body += std::string(1000, 'z') + "\"";
  // The answer object is reused, so only the body changes for the second read.
  answer.body = long_body;
  auto cut = parse_json_answer<Tokens>(answer);
  ASSERT_FALSE(cut.has_value());
  // Takes everything after the "body: " marker, which is six characters long.
  const std::string preview = cut.error().message().substr(cut.error().message().find("body: ") + 6);
  EXPECT_THAT(preview, StartsWith(R"({"access_token":"[redacted]","x":")"));
  // The preview is truncated before the run of z characters is reached.
  EXPECT_EQ(preview.find("z"), std::string::npos);
  // The capture keeps lines from earlier calls, so index 1 is the log line for this second
  // refusal.
  EXPECT_THAT(log.lines()[1], ::testing::Not(HasSubstr("s3cret")));
  // The token value must be redacted in both the returned error and the log line.
  EXPECT_THAT(cut.error().message(), ::testing::Not(HasSubstr("s3cret")));
}

}  // namespace
}  // namespace ormavel::core::api
