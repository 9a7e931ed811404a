/*
 * Exercises the shared state's operation gate. It checks the order in which begin_operation
 * refuses a start, that two racing starts admit exactly one, and that a cancel request survives
 * progress but not the end of an operation. It also covers the deferred credential save that
 * end_operation schedules, the shutdown wait that passes over operation tasks, and that change
 * subscribers run outside the state's locks. Each test builds its own StateFixture and state. A
 * ChangeRecorder created after the setup steps captures, in order, only the StateChange values
 * that the calls under test announce.
 */
#include <atomic>
#include <thread>

#include "log_capture.h"
#include "state_test_support.h"
#include "thread_gate.h"

namespace ormavel::daemon::state::testing {
namespace {

// The record the tests start and compare against; only its operation type is set, so equality
// checks rest on that field.
OperationStatus restore_record() { return OperationStatus{.operation_type = "restore"}; }

TEST(StateOperationGate, RefusalsComeInTheirOrder) {
  // Each row turns one condition against the rows before it, so the table fixes the order of the
  // checks. An installing update is refused first even with nobody signed in, and each missing
  // sign-in piece wins over Busy while a backup runs. Only a fully signed-in state with nothing
  // running is admitted.
  struct Case {
    const char* name;
    bool update, authenticated, verified, profile, running;
    std::optional<OperationGateError> expected;
  };
  const std::vector<Case> cases = {
      {"update wins over everything", true, false, false, false, true, OperationGateError::UpdateInstalling},
      {"not signed in, operation running", false, false, true, true, true, OperationGateError::SignInRequired},
      {"not verified, operation running", false, true, false, true, true, OperationGateError::SignInRequired},
      {"no profile, operation running", false, true, true, false, true, OperationGateError::SignInRequired},
      {"busy", false, true, true, true, true, OperationGateError::Busy},
      {"admitted", false, true, true, true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateFixture fx;
    auto state = fx.state();
    auto& f = state.fields();
    f.update_installing = c.update;
    f.authenticated.set(c.authenticated);
    f.verified = c.verified;
    if (c.profile) store::set_active_profile_dir(f.cells, user_profile());
    if (c.running) f.current_operation.set(OperationStatus{.operation_type = "backup"});
    // Set before the call so a refusal can be seen to keep the request and an admission to clear
    // it.
    f.cancel_requested = true;
    // Subscribed after the setup, so only what begin_operation announces is recorded.
    ChangeRecorder changes(state);
    auto result = state.begin_operation(restore_record());
    if (c.expected) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.expected);
      EXPECT_TRUE(changes.take().empty());
      EXPECT_TRUE(f.cancel_requested);
      // A refusal leaves the running backup, or the absence of one, as it was.
      EXPECT_EQ(state.current_operation().has_value(), c.running);
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(state.current_operation(), restore_record());
      EXPECT_FALSE(f.cancel_requested);
      // Admission announces exactly one Status change.
      EXPECT_EQ(changes.take(), std::vector{StateChange::Status});
    }
  }
}

TEST(StateOperationGate, TwoRacingStartsAdmitOne) {
  // Twenty fresh states give the race several chances to interleave differently; each round is
  // checked on its own.
  for (int round = 0; round < 20; ++round) {
    StateFixture fx;
    auto state = fx.state();
    sign_in(state, user_profile());
    // Holds both threads until both have arrived, so the two begin_operation calls start together.
    ormavel::testing::ThreadGate start(2);
    std::expected<void, OperationGateError> results[2];
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
      threads[i] = std::thread([&, i] {
        start.arrive_and_wait();
        results[i] = state.begin_operation(OperationStatus{.operation_type = i == 0 ? "backup" : "restore"});
      });
    }
    for (auto& t : threads) t.join();
    // Exactly one of the two results holds a value.
    ASSERT_NE(results[0].has_value(), results[1].has_value());
    // Index of the loser: if thread 0 (backup) won, refused is 1 and the current operation must be
    // backup; otherwise thread 0 lost and restore is current.
    const int refused = results[0] ? 1 : 0;
    EXPECT_EQ(results[refused].error(), OperationGateError::Busy);
    // Also pins the text users see for a Busy refusal.
    EXPECT_EQ(store::message(OperationGateError::Busy), "Another operation is already running");
    EXPECT_EQ(state.current_operation()->operation_type, refused == 1 ? "backup" : "restore");
  }
}

TEST(StateOperationGate, ProgressKeepsCancelAndEndClearsIt) {
  StateFixture fx;
  auto state = fx.state();
  sign_in(state, user_profile());
  ASSERT_TRUE(state.begin_operation(restore_record()));
  state.fields().cancel_requested = true;
  // A progress update replaces the status but must keep a pending cancel request.
  state.set_current_operation(OperationStatus{.operation_type = "restore", .progress = 50});
  EXPECT_TRUE(state.fields().cancel_requested);
  // Placed here so only what the end of the operation announces is counted.
  ChangeRecorder changes(state);
  state.end_operation();
  // end_operation leaves part of its work to a background task; waiting lets the checks below see
  // its finished result.
  state.wait_for_background_tasks();
  EXPECT_FALSE(state.current_operation());
  EXPECT_FALSE(state.fields().cancel_requested);
  EXPECT_EQ(changes.take(), std::vector{StateChange::Status});
}

TEST(StateOperationGate, DeferredPersistenceFailureBecomesStateError) {
  StateFixture fx;
  auto state = fx.state();
  sign_in(state, user_profile());
  state.fields().access_token_cell->set("acc");
  state.fields().refresh_token_cell->set("ref");
  // Every secure-store write of an entry matched by "tokens-" fails with a locked-store error, so
  // the deferred save of the tokens set above cannot succeed.
  fx.secure->memory().fail(platform::SecureStoreOperation::Write, "tokens-",
                           platform::CredentialError::store_error("locked"));
  LogCapture log;
  state.end_operation();
  state.wait_for_background_tasks();
  const std::string text = "Cannot store the sign-in tokens in secure storage: Failed to store credential: locked";
  // The failure surfaces both as the state's error and, with a prefix, as the single log message;
  // the operation still ends.
  EXPECT_EQ(state.state_error(), text);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Could not persist credentials after the operation: " + text});
  EXPECT_FALSE(state.current_operation());
}

TEST(StateOperationGate, DeferredPersistenceSkipsAfterProfileChange) {
  StateFixture fx;
  auto state = fx.state();
  sign_in(state, user_profile());
  // Holding the transition lock keeps the deferred save from running until the profile has been
  // switched to u2. The guard is optional so it can be released mid-test with reset.
  std::optional<TransitionGuard> held(state.lock_transitions());
  state.end_operation();
  store::set_active_profile_dir(state.fields().cells, user_profile("u2"));
  held.reset();
  state.wait_for_background_tasks();
  // Once released, the task finds a different active profile than at end_operation, so it writes
  // no credentials file and records no error.
  EXPECT_FALSE(fs::exists(fx.data() / "credentials.json"));
  EXPECT_FALSE(state.state_error());
}

TEST(StateOperationGate, FollowUpRunsOnceTheCredentialsAreSaved) {
  StateFixture fx;
  auto state = fx.state();
  sign_in(state, user_profile());
  state.fields().access_token_cell->set("acc");
  state.fields().refresh_token_cell->set("ref");
  bool saved_before = false;
  // The held lock keeps the background task back, so the order checked below does not depend on
  // timing.
  std::optional<TransitionGuard> held(state.lock_transitions());
  state.end_operation([&] { saved_before = fs::exists(fx.data() / "credentials.json"); });
  held.reset();
  state.wait_for_background_tasks();
  // The callback already saw credentials.json on disk, so it ran after the save.
  EXPECT_TRUE(saved_before);
}

// The stop of the daemon waits for the other detached tasks, never for a
// backup run or restore that may wait on the service for minutes.
TEST(StateOperationGate, ShutdownWaitLeavesOnlyOperationsRunning) {
  StateFixture fx;
  auto state = fx.state();
  // With nothing pending the wait reports false.
  EXPECT_FALSE(state.wait_for_background_tasks_but_operations());
  // One-count gates used as latches: wait blocks until count_down.
  ormavel::testing::ThreadGate operation_goes_on(1), persisted(1);
  std::atomic<bool> persistence_done{false};
  // An operation task that stays blocked until it is released near the end.
  state.spawn_operation_task([&] { operation_goes_on.wait(); });
  state.spawn_background_task([&] {
    persisted.wait();
    persistence_done = true;
  });
  // Released from another thread so the main thread can already be inside the shutdown wait when
  // the background task is freed.
  std::thread release([&] { persisted.count_down(); });
  EXPECT_TRUE(state.wait_for_background_tasks_but_operations());
  // The wait returned true after the background task finished, while the operation task was still
  // blocked.
  EXPECT_TRUE(persistence_done);
  release.join();
  operation_goes_on.count_down();
  // After the operation task has also finished, no task is left for the last wait.
  state.wait_for_background_tasks();
  EXPECT_FALSE(state.wait_for_background_tasks_but_operations());
}

// A subscriber may use the state freely, the transition lock included: every
// change is announced once the sender has given back the state's locks.
TEST(StateChanges, SubscribersRunOutsideEveryLock) {
  StateFixture fx;
  auto state = fx.state();
  sign_in(state, user_profile());
  std::vector<StateChange> seen;
  // The subscriber takes the transition lock and reads state; if a change were announced while a
  // lock was still held, this would block.
  state.subscribe_changes([&](StateChange change) {
    auto transition = state.lock_transitions();
    (void)state.current_operation();
    (void)state.newest_activities(1);
    seen.push_back(change);
  });
  ASSERT_TRUE(state.begin_operation(restore_record()));
  state.set_current_operation(restore_record());
  state.record_activity(ActivityType::SettingsUpdated, "Settings updated", {}, std::nullopt);
  ASSERT_TRUE(state.persist_backup_sets_locked());
  state.cancel_operations();
  // The six announcements arrive in the order of the five calls that sent them.
  EXPECT_EQ(seen, (std::vector{StateChange::Status, StateChange::Status, StateChange::Activities,
                               StateChange::BackupSets, StateChange::Status, StateChange::Status}));
}

}  // namespace
}  // namespace ormavel::daemon::state::testing
