/*
 * Drives each UI command through the real Dispatcher against a fake daemon. The tests check the
 * exact HTTP request each command sends, the reply text it produces, and that a bad name or bad
 * arguments sends nothing. A table of rows covers every daemon-backed command, one FakeDaemon and
 * InvokeHarness per row. Separate tests cover list_drives, exact-name matching, argument errors,
 * parallel commands, and the draining of queued commands when a Dispatcher is destroyed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "commands/dispatcher.h"
#include "fake_daemon.h"

namespace ormavel::ui {
namespace {

using testing::FakeDaemon;
using testing::InvokeHarness;
using testing::Scripted;

// The plan as the UI must return it. Compared with kPlanFromDaemon, the daemon-only fields
// remote_backup_set_id and last_manifest_hash are gone. schedule_interval_minutes appears as null,
// and paused and is_org_mandated appear as false even though the daemon body lacks them.
constexpr std::string_view kPlan =
    R"({"id":"p1","name":"Docs","paths":["/a"],"exclude_patterns":[],"schedule_type":"daily",)"
    R"("schedule_interval_minutes":null,"schedule_time":"02:00","run_missed_schedule":true,"retention_days":30,)"
    R"("last_backup":null,"status":"idle","paused":false,"total_size":5,"file_count":6,"is_org_mandated":false})";
// The plan body the daemon answers with. It has extra fields and lacks some the UI reply carries.
constexpr std::string_view kPlanFromDaemon =
    R"({"id":"p1","name":"Docs","paths":["/a"],"exclude_patterns":[],"schedule_type":"daily",)"
    R"("schedule_time":"02:00","run_missed_schedule":true,"retention_days":30,"remote_backup_set_id":"r",)"
    R"("last_backup":null,"status":"idle","total_size":5,"file_count":6,"last_manifest_hash":"h"})";
// The body create_backup_set must send byte for byte. update_backup_set sends the same body with
// an "id" added at the front.
constexpr std::string_view kPlanData =
    R"({"name":"Docs","paths":["/a"],"exclude_patterns":[],"schedule_type":"daily","schedule_interval_minutes":null,)"
    R"("schedule_time":null,"run_missed_schedule":true,"retention_days":30})";
// Used both as the daemon's settings body and as the exact body update_settings must send. The key
// order here is therefore the order the command serialises.
constexpr std::string_view kSettings =
    R"({"bandwidth_limit_mbps":10.0,"schedule_enabled":true,"notifications_enabled":true,"auto_start":false,)"
    R"("backup_hour":2,"backup_minute":30,"preferred_language":"sk"})";
constexpr std::string_view kGuide =
    R"({"schema_version":1,"wizard":"done","tours_seen":["main"],"recovery_phrase_exported":false,)"
    R"("restore_tried":false,"checklist_dismissed":true})";

// One table case. An empty request means the command must reach no daemon at all, and its answer
// field is then unused.
struct Row {
  std::string_view name;
  std::string args;
  std::string request;  // "METHOD target" the daemon must see; empty: no request
  std::string body;     // the request body, byte for byte
  Scripted answer;
  std::string reply;  // the reply text, or "error: " and the rejection text
};

// Flattens success and failure into one string, so the table can state either as a single reply
// value.
std::string outcome_text(const InvokeOutcome& outcome) {
  return outcome ? *outcome : "error: " + outcome.error();
}

std::vector<Row> rows() {
  // insert(1, ...) puts the unknown "theme" key right after the opening brace. The
  // create_backup_set row still expects plain kPlanData on the wire, so unknown plan fields are
  // dropped.
  const std::string plan_data_with_extra = std::string(kPlanData).insert(1, R"("theme":"dark",)");
  // The id goes first so update_data is both the argument and the exact body expected for PUT
  // /api/backup-sets/p1.
  const std::string update_data = std::string(kPlanData).insert(1, R"("id":"p1",)");
  // Notable rows: a null addProfile is sent as false. Error bodies become
  // {"code","message","status"}. A non-JSON 2xx body on a command that returns nothing still
  // replies "null". Non-string words are dropped from the recovery phrase. An id like "a/b c" is
  // percent-encoded to a%2Fb%20c, but ".." passes into the path as is. delete_backup_set defaults
  // to remote=true. The get_settings row flips auto_start to true in the daemon body, yet the
  // reply keeps false, so that value does not come from the daemon.
  return {
      {"get_status", "{}", "GET /api/status", "", {.body = std::string(testing::kStatusBody)},
       std::string(testing::kStatusReply)},
      {"sync_status", "{}", "POST /api/status/sync", "", {.body = std::string(testing::kStatusBody)},
       std::string(testing::kStatusReply)},
      {"start_auth", R"({"addProfile":true})", "POST /api/auth/start", R"({"add_profile":true})",
       {.body = R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":600,"interval":5,"x":1})"},
       R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":600,"interval":5})"},
      {"start_auth", R"({"addProfile":null})", "POST /api/auth/start", R"({"add_profile":false})",
       {.status = 409, .body = R"({"code":"operation_busy","message":"busy"})"},
       R"(error: {"code":"operation_busy","message":"busy","status":409})"},
      {"poll_auth", R"({"deviceCode":"dc"})", "POST /api/auth/poll", R"({"device_code":"dc"})",
       {.body = R"({"status":"approved","access_token":"tok","user":{"id":"u","email":"e","name":"n"}})"},
       R"({"status":"approved","access_token":null,"user":{"id":"u","email":"e","name":"n"},"organization":null,"error":null})"},
      {"cancel_auth", "{}", "POST /api/auth/cancel", "", {.status = 204}, "null"},
      {"logout", "{}", "POST /api/auth/logout", "", {.body = R"({"success":true})"}, "null"},
      {"get_profiles", "{}", "GET /api/profiles", "", {.body = "[]"}, "[]"},
      {"activate_profile", R"({"namespace":"ns\"1"})", "POST /api/profiles/activate", R"({"namespace":"ns\"1"})",
       {.body = "not json"}, "null"},
      {"get_settings", "{}", "GET /api/settings", "",
       {.body = std::string(kSettings).replace(std::string(kSettings).find("false,\"backup_hour"), 5, "true ")},
       std::string(kSettings)},
      {"update_settings", std::string(R"({"settings":)") + std::string(kSettings).insert(1, R"("theme":1,)") + "}",
       "PUT /api/settings", std::string(kSettings), {}, "null"},
      {"set_preferred_language", R"({"preferredLanguage":"de"})", "PUT /api/settings/language",
       R"({"preferred_language":"de"})",
       {.status = 400, .body = R"({"error":"Preferred language must be one of en, sk, or cs"})"},
       R"(error: {"code":"request_failed","message":"Preferred language must be one of en, sk, or cs","status":400})"},
      {"set_shell_locale", R"({"locale":"SK"})", "", "", {},
       "error: Unsupported locale 'SK': expected one of sk, cs, en"},
      {"get_guide", "{}", "GET /api/guide", "", {.body = std::string(kGuide)}, std::string(kGuide)},
      {"set_guide_wizard", R"({"wizard":"skipped"})", "PUT /api/guide/wizard", R"({"state":"skipped"})",
       {.body = std::string(kGuide)}, std::string(kGuide)},
      {"mark_guide_tour_seen", R"({"tour":"createPlan"})", "PUT /api/guide/tours/createPlan", "",
       {.body = std::string(kGuide)}, std::string(kGuide)},
      {"set_guide_checklist_dismissed", R"({"dismissed":true})", "PUT /api/guide/checklist", R"({"dismissed":true})",
       {.body = "[]"}, "error: Failed to parse response: invalid length 0, expected struct GuideRecord with 6 elements at line 1 column 2"},
      {"export_recovery_phrase", "{}", "GET /api/recovery-phrase", "", {.body = R"({"words":["a",1,"b"]})"},
       R"(["a","b"])"},
      {"import_recovery_phrase", R"({"phrase":"w1 w2"})", "POST /api/recovery-phrase", R"({"phrase":"w1 w2"})",
       {.body = R"({"key_id":"k1"})"}, R"("k1")"},
      {"get_recent_activity", "{}", "GET /api/activity?limit=20", "", {.body = "[]"}, "[]"},
      {"get_app_info", "{}", "", "", {},
       R"({"app_name":"Ormavel","version":"1.0.2","build_number":"147","full_version":"1.0.2+147","app_license":"Proprietary"})"},
      {"get_update_status", "{}", "", "", {}, R"({"state":"idle"})"},
      {"check_for_update_now", "{}", "", "", {}, "error: check failed"},
      {"install_update", "{}", "", "", {}, "null"},
      {"get_backup_sets", "{}", "GET /api/backup-sets", "", {.body = "[" + std::string(kPlanFromDaemon) + "]"},
       "[" + std::string(kPlan) + "]"},
      {"create_backup_set", R"({"data":)" + plan_data_with_extra + "}", "POST /api/backup-sets",
       std::string(kPlanData), {.status = 201, .body = std::string(kPlanFromDaemon)}, std::string(kPlan)},
      {"delete_backup_set", R"({"id":"a/b c"})", "DELETE /api/backup-sets/a%2Fb%20c?remote=true", "",
       {.status = 204}, "null"},
      {"delete_backup_set", R"({"id":"x","remote":false})", "DELETE /api/backup-sets/x?remote=false", "",
       {.status = 423}, R"(error: {"code":"request_failed","message":"","status":423})"},
      {"pause_backup_set", R"({"id":"p1","other":2})", "POST /api/backup-sets/p1/pause", "", {.status = 204}, "null"},
      {"run_backup", R"({"backupSetId":".."})", "POST /api/backup-sets/../run", "", {.status = 202}, "null"},
      {"start_restore", R"({"request":{"snapshot_id":"s","paths":["/a"],"target_path":"/t","x":1}})",
       "POST /api/restore", R"({"snapshot_id":"s","paths":["/a"],"target_path":"/t"})",
       {.status = 202, .body = R"({"success":true,"job_id":"j","message":"m"})"}, "null"},
      {"delete_snapshot", R"({"snapshotId":"s?1#"})", "DELETE /api/snapshots/s%3F1%23", "",
       {.status = 502, .body = "cloud refused"}, R"(error: {"code":"request_failed","message":"","status":502})"},
      {"update_backup_set", R"({"data":)" + update_data + "}", "PUT /api/backup-sets/p1", update_data,
       {.body = std::string(kPlanFromDaemon)}, std::string(kPlan)},
      {"resume_backup_set", R"({"id":"p1"})", "POST /api/backup-sets/p1/resume", "", {.body = "garbage"}, "null"},
      {"get_snapshots", R"({"backupSetId":"p1"})", "GET /api/backup-sets/p1/snapshots", "",
       {.body = R"([{"id":"s","backup_set_id":"p1","backup_set_name":"n","created_at":"t","total_size":1,"file_count":2,"status":"done","x":0}])"},
       R"([{"id":"s","backup_set_id":"p1","backup_set_name":"n","created_at":"t","total_size":1,"file_count":2,"status":"done"}])"},
      {"browse_snapshot", R"({"snapshotId":"s1","path":"/"})", "POST /api/snapshots/s1/browse", R"({"path":"/"})",
       {.body = R"([{"path":"/a","name":"a","is_dir":true,"size":0,"file_id":"f"}])"},
       R"([{"path":"/a","name":"a","is_dir":true,"size":0,"modified":null}])"},
      {"get_other_device_sets", R"({"ignored":1})", "GET /api/other-device-sets", "",
       {.status = 402, .body = R"({"code":"subscription_required","message":"Active subscription required"})"},
       R"(error: {"code":"subscription_required","message":"Active subscription required","status":402})"},
      {"cancel_operation", "{}", "POST /api/cancel", "", {.body = R"({"success":true})"}, "null"},
  };
}

// Walks every row and checks the one request it sends and the reply it gives. Then it checks how
// many distinct command names the table covers.
TEST(Commands, EachCommandSendsItsOneRequestAndReplies) {
  std::set<std::string_view> names;
  for (const auto& row : rows()) {
    SCOPED_TRACE(std::string(row.name) + " " + row.args);
    names.insert(row.name);
    // A fresh fake and harness per row keep each row's log down to its own requests.
    FakeDaemon daemon;
    InvokeHarness harness(daemon.base());
    // Setting the active base up front skips the GET /api/status probe, which would otherwise add
    // a second entry to the log.
    harness.daemon.set_active_base(daemon.base());
    // Unscripted targets answer 404 (a default status body for GET /api/status). A row that
    // scripts nothing can therefore still be checked for sending nothing.
    if (!row.request.empty()) daemon.script(row.request, row.answer);
    auto outcome = harness.invoke(row.name, row.args);
    // nullopt would mean the dispatcher does not know the name at all, which differs from an error
    // reply.
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome_text(*outcome), row.reply);
    const auto log = daemon.log();
    if (row.request.empty()) {
      EXPECT_TRUE(log.empty());
      continue;
    }
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method + " " + log[0].target, row.request);
    EXPECT_EQ(log[0].body, row.body);
    // Every daemon request must carry the harness token.
    EXPECT_EQ(log[0].header("x-ormavel-ui-token"), "t0ken");
    // A content type is expected only when there is a body. So a GET or a body-less POST must send
    // no content-type header.
    EXPECT_EQ(log[0].header("content-type"), row.body.empty() ? "" : "application/json");
  }
  // list_drives is added by hand because its reply is checked only for shape in its own test. The
  // set merges the repeated start_auth and delete_backup_set rows: 36 distinct names plus
  // list_drives gives 37, so a renamed or added row changes the count.
  names.insert("list_drives");
  EXPECT_EQ(names.size(), 37u);
}

// list_drives ignores unknown arguments and never contacts the daemon. Only its JSON array
// brackets are checked.
TEST(Commands, ListDrivesAnswersAListWithoutTheDaemon) {
  FakeDaemon daemon;
  InvokeHarness harness(daemon.base());
  auto outcome = harness.invoke("list_drives", R"({"x":1})");
  // The first test is that the name is handled, the second that the command succeeded.
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_TRUE((*outcome)->starts_with("[") && (*outcome)->ends_with("]")) << **outcome;
  EXPECT_TRUE(daemon.log().empty());
}

// Names must match exactly. A case change, trailing space, prefix, longer name, empty name or
// plugin-style name is unknown both to invoke and to is_command_name.
TEST(Dispatcher, NearMissesAreNotHandled) {
  FakeDaemon daemon;
  InvokeHarness harness(daemon.base());
  for (std::string_view name : {"Get_status", "get_status ", "get_statu", "logou", "set_guide_checklist_dismissedX",
                                "", "plugin:app|version"}) {
    EXPECT_FALSE(harness.invoke(name)) << name;
    EXPECT_FALSE(is_command_name(name)) << name;
  }
  // Rejected names never reach the daemon, not even for a probe.
  EXPECT_TRUE(daemon.log().empty());
}

TEST(Dispatcher, ArgumentFailuresSendNothing) {
  struct Case {
    std::string_view name;
    std::string args;
    std::string_view error;
  } cases[] = {
      {"poll_auth", "{}",
       "invalid args `deviceCode` for command `poll_auth`: command poll_auth missing required key deviceCode"},
      {"poll_auth", "[1]",
       "invalid args `deviceCode` for command `poll_auth`: command poll_auth missing required key deviceCode"},
      {"poll_auth", R"({"deviceCode":5})",
       "invalid args `deviceCode` for command `poll_auth`: invalid type: integer `5`, expected a string"},
      {"start_auth", R"({"addProfile":"yes"})",
       "invalid args `addProfile` for command `start_auth`: invalid type: string \"yes\", expected a boolean"},
      {"get_recent_activity", R"({"limit":-1})",
       "invalid args `limit` for command `get_recent_activity`: invalid value: integer `-1`, expected u64"},
      {"get_recent_activity", R"({"limit":2.5})",
       "invalid args `limit` for command `get_recent_activity`: invalid type: floating point `2.5`, expected u64"},
      {"set_guide_checklist_dismissed", R"({"dismissed":null})",
       "invalid args `dismissed` for command `set_guide_checklist_dismissed`: invalid type: null, expected a boolean"},
      {"update_settings", R"({"settings":{"schedule_enabled":true}})",
       "invalid args `settings` for command `update_settings`: missing field `notifications_enabled`"},
      {"create_backup_set", std::string(R"({"data":)") + std::string(kPlanData).replace(std::string(kPlanData).find("30}"), 3, "30.5}") + "}",
       "invalid args `data` for command `create_backup_set`: retention_days: invalid type: floating point `30.5`, "
       "expected u32"},
      {"delete_backup_set", R"({"id":"x","remote":"false"})",
       "invalid args `remote` for command `delete_backup_set`: invalid type: string \"false\", expected a boolean"},
      {"browse_snapshot", "{}",
       "invalid args `snapshotId` for command `browse_snapshot`: command browse_snapshot missing required key "
       "snapshotId"},
      {"browse_snapshot", R"({"snapshotId":"s"})",
       "invalid args `path` for command `browse_snapshot`: command browse_snapshot missing required key path"},
      {"start_restore", R"({"request":["s",[],"/t","extra"]})",
       "invalid args `request` for command `start_restore`: invalid length 4, expected fewer elements in array"},
      {"mark_guide_tour_seen", R"({"tour":"a-b"})", "Invalid tour id: a-b"},
      {"mark_guide_tour_seen", R"({"tour":""})", "Invalid tour id: "},
      {"mark_guide_tour_seen", R"({"tour":"caf\u00e9"})", "Invalid tour id: caf\xc3\xa9"},
  };
  // Each case gets its own fake, so the empty-log check at the end covers only that case.
  for (const auto& c : cases) {
    FakeDaemon daemon;
    InvokeHarness harness(daemon.base());
    auto outcome = harness.invoke(c.name, c.args);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome_text(*outcome), "error: " + std::string(c.error)) << c.name << " " << c.args;
    // Argument checks finish before any request, so a bad call never probes or touches the daemon.
    EXPECT_TRUE(daemon.log().empty()) << c.name << " " << c.args;
  }
}

// The harness dispatcher has two workers. A command held by a silent daemon must not delay another
// command.
TEST(Dispatcher, CommandsRunInParallel) {
  FakeDaemon daemon;
  // This request stays open until release() is called, so the first command occupies one worker.
  daemon.script("GET /api/backup-sets", Scripted{.never_answer = true});
  // The long timeout keeps the held request from failing on its own before release().
  InvokeHarness harness(daemon.base(), testing::short_client(std::chrono::milliseconds(30'000)));
  harness.daemon.set_active_base(daemon.base());
  std::promise<InvokeOutcome> held;
  // Calling dispatcher.invoke directly with a callback returns at once, unlike harness.invoke,
  // which waits for the reply.
  ASSERT_TRUE(harness.dispatcher.invoke("get_backup_sets", "{}", [&](InvokeOutcome o) { held.set_value(o); }));
  // Answers while the first command still waits for its daemon.
  auto second = harness.invoke("get_status");
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, testing::kStatusReply);
  // The released answer is Scripted's default: status 200 with an empty body. Parsing that fails,
  // hence the parse-error prefix expected below.
  daemon.release();
  EXPECT_THAT(outcome_text(held.get_future().get()), ::testing::StartsWith("error: Failed to parse response: "));
}

}  // namespace
}  // namespace ormavel::ui

namespace ormavel::ui {
namespace {

// With one worker and twenty queued get_app_info commands, destroying the Dispatcher at the end of
// the block must run every queued command and call each callback exactly once.
TEST(Dispatcher, StoppingFinishesQueuedCommandsAndRepliesOnce) {
  // Port 1 is never contacted, because get_app_info needs no daemon.
  DaemonState daemon("http://127.0.0.1:1", "t0ken");
  testing::FakeShell shell;
  testing::FakeStartAtLogin start_at_login;
  testing::FakeNotifier notifier;
  testing::FakeUpdates updates;
  std::atomic<int> replies{0};
  {
    Dispatcher dispatcher(CommandContext{daemon, shell, start_at_login, notifier, updates}, 1);
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(dispatcher.invoke("get_app_info", "{}", [&](InvokeOutcome outcome) {
        EXPECT_TRUE(outcome);
        ++replies;
      }));
    }
  }
  // Exactly 20 means no command was dropped and none replied twice before destruction finished.
  EXPECT_EQ(replies.load(), 20);
}

}  // namespace
}  // namespace ormavel::ui
