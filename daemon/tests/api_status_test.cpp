/*
 * Checks the status route's JSON, built from the app state and the account summary, across
 * signed-out, token-only, signed-in and running-operation states. Other tests check how
 * last_backup is chosen among the plans, and that progress and speed are clamped on the way into
 * the operation slot and written as null when non-finite. They also cover the sync route, which
 * answers with the status record after its run, and the cancel route, which empties the queue,
 * raises cancel_requested and announces one Status change.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "api/handlers/status.h"
#include "api_handlers_test_support.h"
#include "log_capture.h"

namespace ormavel::daemon::api {
namespace {

using namespace api_test;
using state::AccountSummary;
using state::OperationStatus;

// The body of a fresh fixture: no tokens, no summary and no operation. It has no "subscription"
// key, which appears only once a retention limit is known.
constexpr std::string_view kSignedOut =
    R"({"connected":false,"authenticated":false,"last_backup":null,"current_operation":null,"quota_used":0,)"
    R"("quota_total":0,"user":null,"organization":null,"reauth_required":false,"state_error":null})";

// Writes the state error cell under an exclusive lock on its mutex.
void set_state_error_text(const state::AppState& app, std::string text) {
  std::unique_lock lock(app.fields().cells.state_error_mutex);
  app.fields().cells.state_error_cell = std::move(text);
}

// A plan whose only set field is last_backup; an empty optional stands for a plan never backed up.
state::BackupSetData plan_backed_up_at(std::optional<std::string> last_backup) {
  state::BackupSetData plan;
  plan.last_backup = std::move(last_backup);
  return plan;
}

TEST(ApiStatus, SignedOutAnswerIsExact) {
  HandlerFixture fx;
  auto answer = fx.call("GET", "/api/status");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(header_of(answer, "content-type"), "application/json");
  EXPECT_EQ(answer.body, kSignedOut);
}

// Each case arranges a fresh state and compares the whole body. user is null while its id, email
// and name are all empty, and appears with empty strings for the unset ones once any is set.
// organization appears when an id is set, even without a name. Either token alone makes
// "connected" true, while "authenticated" follows only the flag.
TEST(ApiStatus, FieldsFollowTheStateAndTheSummary) {
  struct Case {
    const char* name;
    std::function<void(const state::AppState&)> arrange;
    std::string expected;
  };
  // The end shared by cases with reauth_required false and no state error.
  const std::string tail_signed_out = R"("reauth_required":false,"state_error":null})";
  const std::vector<Case> cases = {
      {"empty user texts give no user, the organisation stays",
       [](const state::AppState& app) {
         app.fields().account_summary.set(AccountSummary{.organization_id = "o1",
                                                         .organization_name = "Acme",
                                                         .quota_bytes = 1000,
                                                         .used_bytes = 10});
       },
       R"({"connected":false,"authenticated":false,"last_backup":null,"current_operation":null,"quota_used":10,)"
       R"("quota_total":1000,"user":null,"organization":{"id":"o1","name":"Acme","quota_bytes":1000},)" +
           tail_signed_out},
      {"an organisation without a name",
       [](const state::AppState& app) {
         app.fields().account_summary.set(
             AccountSummary{.user_id = "u1", .user_email = "a@b.c", .organization_id = "o1", .quota_bytes = 5});
       },
       R"({"connected":false,"authenticated":false,"last_backup":null,"current_operation":null,"quota_used":0,)"
       R"("quota_total":5,"user":{"id":"u1","email":"a@b.c","name":""},)"
       R"("organization":{"id":"o1","name":"","quota_bytes":5},)" +
           tail_signed_out},
      {"only the longest retention known",
       [](const state::AppState& app) {
         app.fields().account_summary.set(AccountSummary{.user_name = "Ann", .retention_days_max = 30});
       },
       R"({"connected":false,"authenticated":false,"last_backup":null,"current_operation":null,"quota_used":0,)"
       R"("quota_total":0,"user":{"id":"","email":"","name":"Ann"},"organization":null,)"
       R"("subscription":{"retention_days_max":30},)" +
           tail_signed_out},
      {"a refused sign-in keeps its tokens: connected, not authenticated",
       [](const state::AppState& app) {
         app.fields().refresh_token_cell->set("refresh");
         app.fields().reauth_required = true;
       },
       R"({"connected":true,"authenticated":false,"last_backup":null,"current_operation":null,"quota_used":0,)"
       R"("quota_total":0,"user":null,"organization":null,"reauth_required":true,"state_error":null})"},
      {"an access token alone",
       [](const state::AppState& app) { app.fields().access_token_cell->set("access"); },
       R"({"connected":true,"authenticated":false,"last_backup":null,"current_operation":null,"quota_used":0,)"
       R"("quota_total":0,"user":null,"organization":null,)" +
           tail_signed_out},
      {"signed in with a state error",
       [](const state::AppState& app) {
         app.fields().authenticated.set(true);
         set_state_error_text(app, "Disk full");
       },
       R"({"connected":true,"authenticated":true,"last_backup":null,"current_operation":null,"quota_used":0,)"
       R"("quota_total":0,"user":null,"organization":null,"reauth_required":false,"state_error":"Disk full"})"},
      {"a running operation without an estimate",
       [](const state::AppState& app) {
         // No current_file and no estimate were given, so both are written as null; progress 42.5
         // passes unchanged because it is already inside 0 to 100.
         app.set_current_operation(OperationStatus{.operation_type = "backup",
                                                   .backup_set_name = "Docs",
                                                   .progress = 42.5f,
                                                   .files_processed = 3,
                                                   .files_total = 9,
                                                   .bytes_processed = 300,
                                                   .bytes_total = 900,
                                                   .speed_mbps = 1.5f});
       },
       R"({"connected":false,"authenticated":false,"last_backup":null,"current_operation":{"operation_type":"backup",)"
       R"("backup_set_name":"Docs","progress":42.5,"current_file":null,"files_processed":3,"files_total":9,)"
       R"("bytes_processed":300,"bytes_total":900,"speed_mbps":1.5,"eta_seconds":null},"quota_used":0,)"
       R"("quota_total":0,"user":null,"organization":null,)" +
           tail_signed_out},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandlerFixture fx;
    c.arrange(fx.app);
    EXPECT_EQ(fx.call("GET", "/api/status").body, c.expected);
  }
}

// last_backup is the greatest text among the plans, compared as strings and not parsed as dates.
// Plans without a time are skipped, and no plan at all gives null. A date-only text that is a
// prefix of a full timestamp loses to it.
TEST(ApiStatus, LastBackupIsTheGreatestText) {
  using Plans = std::vector<std::optional<std::string>>;
  struct Case {
    Plans plans;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{std::nullopt}, std::nullopt},
      {{"2025-01-02T08:00:00+00:00", std::nullopt, "2025-01-10T08:00:00+00:00", "2025-01-05T08:00:00+00:00"},
       "2025-01-10T08:00:00+00:00"},
      {{std::nullopt, "2025-01-10T08:00:00+00:00", "2025-01-02T08:00:00+00:00"}, "2025-01-10T08:00:00+00:00"},
      // Equal over the shorter length: the longer text is the greater.
      {{"2025-01-10T08:00:00+00:00", "2025-01-10"}, "2025-01-10T08:00:00+00:00"},
  };
  for (const auto& c : cases) {
    HandlerFixture fx;
    std::vector<state::BackupSetData> plans;
    for (const auto& last : c.plans) plans.push_back(plan_backed_up_at(last));
    fx.app.fields().backup_sets.set(plans);
    // Calls build_status_response directly, so only the chosen last_backup is compared, not the
    // JSON layout.
    EXPECT_EQ(handlers::build_status_response(fx.app).last_backup, c.expected) << c.plans.size();
  }
}

// A broken progress computation must not put NaN or infinity into the slot;
// a record that got there some other way is still written with null.
TEST(ApiStatus, ProgressAndSpeedAreKeptFinite) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    float progress, speed;
    float stored_progress, stored_speed;
  };
  // Non-finite and out-of-range values map as traced in these rows. NaN gives 0, and progress is
  // clamped to 0 to 100, so 150 gives 100 and +infinity gives 100. Speed becomes 0 when negative
  // or non-finite, so -2 gives 0 and 0.25 stays.
  const std::vector<Case> cases = {
      {kNaN, kNaN, 0, 0}, {kInf, kInf, 100, 0}, {-kInf, -kInf, 0, 0},
      {150, -2, 100, 0},  {-3, 0.25f, 0, 0.25f}, {99.5f, 12, 99.5f, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("progress {} speed {}", c.progress, c.speed));
    HandlerFixture fx;
    state::testing::sign_in(fx.app, state::testing::user_profile());
    const OperationStatus record{.operation_type = "restore", .progress = c.progress, .speed_mbps = c.speed};
    ASSERT_TRUE(fx.app.begin_operation(record));
    // The first pass checks what begin_operation stored. The set_current_operation call then
    // replaces the slot with the same raw record, so the second pass checks that path clamps too.
    for (int report = 0; report < 2; ++report) {
      const auto stored = fx.app.current_operation();
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->progress, c.stored_progress);
      EXPECT_EQ(stored->speed_mbps, c.stored_speed);
      fx.app.set_current_operation(record);
    }
  }

  // Setting the slot directly skips the clamping, so this checks that the status writer itself
  // turns NaN and infinity into null.
  HandlerFixture fx;
  fx.app.fields().current_operation.set(OperationStatus{.operation_type = "backup", .progress = kNaN, .speed_mbps = kInf});
  const auto body = fx.call("GET", "/api/status").body;
  EXPECT_NE(body.find(R"("progress":null,)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("speed_mbps":null,)"), std::string::npos) << body;
}

// The authenticated flag is set with no access token. The sync answer must equal a later GET,
// showing it is the status after the run. The GET during an update must still answer 200 with the
// same body, because status stays open while update_installing is raised.
TEST(ApiStatus, StatusAndSyncAnswerWhileIdleAndDuringAnUpdate) {
  HandlerFixture fx;
  fx.app.fields().authenticated.set(true);
  auto synced = fx.call("POST", "/api/status/sync");
  EXPECT_EQ(synced.status, 200u);
  // Without an access token the run only clears `authenticated`, and the
  // answer is the status record after the run.
  const std::string idle = fx.call("GET", "/api/status").body;
  EXPECT_EQ(synced.body, idle);
  EXPECT_NE(idle.find(R"("authenticated":false)"), std::string::npos) << idle;

  fx.app.fields().update_installing = true;
  auto during = fx.call("GET", "/api/status");
  EXPECT_EQ(during.status, 200u);
  EXPECT_EQ(during.body, idle);
}

// Cancel answers {"success":true}, leaves no queued run for the profile and raises
// cancel_requested. It announces exactly one Status change, read back by ChangeRecorder::take.
TEST(ApiCancel, EmptiesTheQueueRaisesTheFlagAndAnnouncesStatus) {
  HandlerFixture fx;
  fx.app.replace_run_queue(state::testing::user_profile(), {"plan-1", "plan-2"});
  state::testing::ChangeRecorder changes(fx.app);

  auto answer = fx.call("POST", "/api/cancel");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(header_of(answer, "content-type"), "application/json");
  EXPECT_EQ(answer.body, R"({"success":true})");
  EXPECT_EQ(fx.app.next_queued_run(state::testing::user_profile()), std::nullopt);
  EXPECT_TRUE(fx.app.fields().cancel_requested);
  EXPECT_EQ(changes.take(), std::vector{state::StateChange::Status});

  // Nothing ran, so the next start clears the request and runs normally.
  state::testing::sign_in(fx.app, state::testing::user_profile());
  // A successful begin_operation lowers the pending cancel request, so a cancel with nothing
  // running does not stop the next run.
  ASSERT_TRUE(fx.app.begin_operation(OperationStatus{.operation_type = "backup"}));
  EXPECT_FALSE(fx.app.fields().cancel_requested);
}

}  // namespace
}  // namespace ormavel::daemon::api
