/*
 * Runs policy_poll_loop on a jthread against the simulated service and a manual clock, and reads
 * the loop's decisions from the lengths of the sleeps it asks for. After a good cycle or a 403 it
 * sleeps 30 s between polls. After an error the reconnect delay starts at 1 s and doubles to at
 * most 30 s, and while no access token is set it waits in 2-s steps. Device events trigger a
 * reconcile of organization policies, and the event cursor only advances once that reconcile and
 * the save to credentials.json both succeed. TearDown stops and joins the loop, so a test may
 * leave it running.
 */
#include "policy/poll.h"

#include <thread>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "policy_test_support.h"

namespace ormavel::daemon::policy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cloudsim::ScriptedFault;
using core::Clock;
using core::ManualClock;

// Blocks until the loop has begun its n-th sleep (counted from 1); its length.
Clock::Duration nth_sleep(ManualClock& clock, std::size_t n) {
  // Waits for a sleeper to exist, then retries until the n-th sleep has been recorded; n must be
  // at least 1.
  for (;;) {
    clock.wait_for_sleepers(1);
    const auto sleeps = clock.sleeps();
    if (sleeps.size() >= n) return sleeps[n - 1];
    std::this_thread::yield();
  }
}

class PollLoopTest : public testing::PolicyTest {
 protected:
  void start() {
    // The jthread hands its stop token to the loop, so request_stop from TearDown or from a test
    // ends it.
    loop_ = std::jthread([this](std::stop_token stop) { policy_poll_loop(*state_, clock_, stop); });
  }
  // A test that already joined the loop leaves it unjoinable, hence the check.
  void TearDown() override {
    loop_.request_stop();
    if (loop_.joinable()) loop_.join();
  }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& e : logs_.events()) {
      if (e.level == core::LogLevel::Warn && e.target == kPollLogTarget) out.push_back(e.message);
    }
    return out;
  }

  LogCapture logs_;
  // In manual mode time moves only when a test calls advance, so each sleep stays pending until
  // then.
  ManualClock clock_{ManualClock::Mode::Manual};
  std::jthread loop_;
};

TEST_F(PollLoopTest, EventsAreAppliedThenTheCursorIsCommitted) {
  sim_->model().push_device_event(device_id_, "Policies.Invalidated");
  put(policy("p"));  // the service tells the device "policies.invalidated"
  // All three events count toward the cursor below, so event names match regardless of letter case
  // and trailing space.
  sim_->model().push_device_event(device_id_, "policies.invalidated ");
  // A 403 only renews the sign-in and polls again after 30 s.
  sim_->add_fault(ScriptedFault::answer("GET", "/device/poll", 403));
  // The 403 ends the first cycle with the normal interval and no events read, so the cursor is
  // still 0.
  start();
  EXPECT_EQ(nth_sleep(clock_, 1), 30s);
  EXPECT_EQ(state_->policy_cursor(), 0u);
  // The initial reconcile already made the plan; the event's reconcile finds it current.
  EXPECT_EQ(ids(), std::vector<std::string>{"orgpol-p"});
  // Clearing the plans shows that the event reconcile runs: the next cycle brings the plan back.
  state_->edit_backup_sets([](auto& plans) { plans.clear(); });
  clock_.advance(30s);
  EXPECT_EQ(nth_sleep(clock_, 2), 30s);
  EXPECT_EQ(ids(), std::vector<std::string>{"orgpol-p"});
  // Three events move the cursor to 3, yet only one reconcile follows the initial one, so a batch
  // of events is applied with a single reconcile.
  EXPECT_EQ(state_->policy_cursor(), 3u);
  const std::string credentials = state::testing::read_file(fx_.data() / "credentials.json");
  EXPECT_NE(credentials.find("\"policy_cursor\": 3"), std::string::npos) << credentials;
  EXPECT_EQ(sim_->requests_to("GET", "/me/org-policies").size(), 2u);
  EXPECT_TRUE(warnings().empty());

  // Nothing new: the cursor stays and nothing is written.
  fs::remove(fx_.data() / "credentials.json");
  clock_.advance(30s);
  EXPECT_EQ(nth_sleep(clock_, 3), 30s);
  EXPECT_FALSE(fs::exists(fx_.data() / "credentials.json"));
  EXPECT_EQ(state_->policy_cursor(), 3u);
}

TEST_F(PollLoopTest, AFailedSaveRollsTheCursorBackAndTheEventsComeAgain) {
  put(policy("p"));
  // A folder where the credentials file goes makes every save fail.
  fs::create_directories(fx_.data() / "credentials.json");
  start();
  // The failed save is reported as a listener error and the cursor stays 0, so the loop retries
  // after 1 s.
  EXPECT_EQ(nth_sleep(clock_, 1), 1s);
  EXPECT_EQ(state_->policy_cursor(), 0u);
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_TRUE(warnings()[0].starts_with("policy poll listener error (Policy cursor could not be persisted: "))
      << warnings()[0];
  EXPECT_TRUE(warnings()[0].ends_with("), reconnecting in 1s")) << warnings()[0];

  fs::remove(fx_.data() / "credentials.json");
  sim_->clear_requests();
  clock_.advance(1s);
  EXPECT_EQ(nth_sleep(clock_, 2), 30s);
  EXPECT_EQ(state_->policy_cursor(), 1u);
  const auto polls = sim_->requests_to("GET", "/device/poll");
  ASSERT_EQ(polls.size(), 1u);
  // The retry asks from cursor 0 again, so the uncommitted event is fetched and applied once more,
  // which moves the cursor to 1.
  EXPECT_NE(polls[0].target.find("since=0&max=100"), std::string::npos) << polls[0].target;
}

TEST_F(PollLoopTest, AFailingReconcileLeavesLaterEventsAndTheCursor) {
  put(policy("p"));
  sim_->model().push_device_event(device_id_, "policies.invalidated");
  ScriptedFault second = ScriptedFault::answer("GET", "/me/org-policies", 500, "busy");
  second.on_call = 2;  // the initial reconcile passes, the first event's fails
  sim_->add_fault(second);
  start();
  EXPECT_EQ(nth_sleep(clock_, 1), 1s);
  EXPECT_EQ(warnings(),
            std::vector<std::string>{"policy poll listener error (Server error: busy), reconnecting in 1s"});
  // The failed reconcile leaves the cursor at 0, so the event is read again on the next cycle.
  EXPECT_EQ(state_->policy_cursor(), 0u);
  EXPECT_EQ(sim_->requests_to("GET", "/me/org-policies").size(), 2u);
}

TEST_F(PollLoopTest, AnEventDuringAnOperationIsDeferredUntilItEnds) {
  put(policy("p"));
  // A running backup defers even the initial reconcile, so no plan exists yet.
  ASSERT_TRUE(state_->begin_operation({"backup"}));
  start();
  EXPECT_EQ(nth_sleep(clock_, 1), 1s);
  EXPECT_EQ(warnings(), std::vector<std::string>{"policy poll listener error (Organization policy reconciliation "
                                                 "deferred during active operation), reconnecting in 1s"});
  EXPECT_TRUE(plans().empty());
  EXPECT_EQ(state_->policy_cursor(), 0u);

  // Once the operation ends, the retry reconciles and commits the event.
  state_->set_current_operation(std::nullopt);
  clock_.advance(1s);
  EXPECT_EQ(nth_sleep(clock_, 2), 30s);
  EXPECT_EQ(ids(), std::vector<std::string>{"orgpol-p"});
  EXPECT_EQ(state_->policy_cursor(), 1u);
}

TEST_F(PollLoopTest, BackOffGrowsToThirtySecondsAndOnlyASignOutResetsIt) {
  ScriptedFault failing = ScriptedFault::answer("GET", "/device/poll", 500);
  failing.times = 1000;
  sim_->add_fault(failing);
  start();
  std::size_t n = 0;
  // Each failure doubles the delay from 1 s: 16 s would become 32 s and is capped at 30 s, which
  // then stays.
  for (const auto delay : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
    EXPECT_EQ(nth_sleep(clock_, ++n), delay) << n;
    clock_.advance(delay);
  }
  // One good cycle in between does not lower the delay.
  EXPECT_EQ(nth_sleep(clock_, ++n), 30s);
  sim_->clear_faults();
  clock_.advance(30s);
  EXPECT_EQ(nth_sleep(clock_, ++n), 30s);  // the poll interval
  sim_->add_fault(failing);
  clock_.advance(30s);
  EXPECT_EQ(nth_sleep(clock_, ++n), 30s);
  EXPECT_EQ(warnings().back(),
            "policy poll listener error (poll failed: HTTP 500 Internal Server Error), reconnecting in 30s");
  // Eight failing cycles before the good one and one after it give nine warnings.
  EXPECT_EQ(warnings().size(), 9u);

  // A sign-out seen by a cycle starts the delay over; meanwhile the loop
  // waits for a token in 2-s steps and sends nothing.
  sim_->clear_faults();
  clock_.advance(30s);
  EXPECT_EQ(nth_sleep(clock_, ++n), 30s);
  // With the token gone the next cycle waits in 2-s steps and sends no requests; when the token
  // returns, the failing cycle falls back to 1 s and the loop reconciles once.
  state_->fields().access_token_cell->set(std::nullopt);
  clock_.advance(30s);
  EXPECT_EQ(nth_sleep(clock_, ++n), 2s);
  sim_->clear_requests();
  clock_.advance(2s);
  EXPECT_EQ(nth_sleep(clock_, ++n), 2s);
  EXPECT_TRUE(sim_->requests().empty());
  sim_->add_fault(failing);
  state_->fields().access_token_cell->set(access_);
  clock_.advance(2s);
  EXPECT_EQ(nth_sleep(clock_, ++n), 1s);
  EXPECT_EQ(sim_->requests_to("GET", "/me/org-policies").size(), 1u);
}

TEST_F(PollLoopTest, StopEndsAPollTheServiceHoldsOpen) {
  sim_->add_fault(ScriptedFault::hold("GET", "/device/poll"));
  start();
  while (sim_->held_calls() == 0) std::this_thread::yield();
  loop_.request_stop();
  loop_.join();
  EXPECT_EQ(sim_->held_calls(), 1u);
  EXPECT_TRUE(warnings().empty());
  sim_->release_holds();
}

// A stop that comes at any moment of a cycle (reconcile, connect, the held
// poll) ends the loop; a lost wake-up would hang here until the test's limit.
TEST_F(PollLoopTest, StopAtAnyMomentEndsTheLoop) {
  // Rounds yield for longer and longer before stopping so that the stop lands at different points;
  // every fourth round waits until the poll is held.
  for (int round = 0; round < 16; ++round) {
    sim_->add_fault(ScriptedFault::hold("GET", "/device/poll"));
    start();
    if (round % 4 == 3) {
      while (sim_->held_calls() == 0) std::this_thread::yield();
    } else {
      for (int i = 0; i < round * 400; ++i) std::this_thread::yield();
    }
    loop_.request_stop();
    loop_.join();
    sim_->clear_faults();  // lets a held call go on
  }
  EXPECT_TRUE(warnings().empty());
}

TEST_F(PollLoopTest, SyncPassReconcilesOnlyWhileSignedIn) {
  put(policy("p"));
  state_->fields().access_token_cell->set(std::nullopt);
  // Without an access token the pass sends no request and makes no plan.
  policy_sync_pass(*state_);
  EXPECT_TRUE(sim_->requests().empty());
  EXPECT_TRUE(plans().empty());
  state_->fields().access_token_cell->set(access_);
  policy_sync_pass(*state_);
  EXPECT_EQ(ids(), std::vector<std::string>{"orgpol-p"});
}

TEST(NextReconnectDelay, DoublesUpToThirtySeconds) {
  // Starting at 1 s, the delay doubles until 16 s; the next double, 32 s, is capped at 30 s, and
  // 30 s then stays.
  std::vector<std::chrono::seconds> seen{1s};
  while (seen.size() < 8) seen.push_back(next_reconnect_delay(seen.back()));
  EXPECT_EQ(seen, (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));
}

}  // namespace
}  // namespace ormavel::daemon::policy
