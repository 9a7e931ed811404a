/*
 * Tests derive_tray_state, which maps a TraySnapshot to one TrayState by fixed precedence, and
 * tray_state_name, which gives the name used in log lines. Cases start from a healthy signed-in
 * snapshot and change one or two fields, so each case shows which rule wins. The cases pin this
 * order: an unreachable daemon gives starting or daemon_unavailable, then reauthentication or a
 * state error, busy, no plans, offline, a failed plan, then ok. A user who is not signed in gets
 * verifying when connected and online, offline when connected but offline, and signed_out when not
 * connected.
 */
#include "tray/tray_state.h"

#include <gtest/gtest.h>

namespace ormavel::ui {
namespace {

// A signed-in user with one healthy plan and the cloud reachable: "ok".
TraySnapshot signed_in() {
  TraySnapshot s;
  s.daemon_reachable = true;
  s.connected = true;
  s.online = true;
  s.authenticated = true;
  s.backup_sets = {{"idle", false}};
  return s;
}

// Applies change to a copy of s, by default the healthy snapshot, so each case states only its
// differences.
template <class F>
TraySnapshot with(F change, TraySnapshot s = signed_in()) {
  change(s);
  return s;
}

// A paused plan in error stays ok, and statuses are matched exactly, so "Error" and "error " do
// not count as failed.
TEST(DeriveTrayState, FollowsThePrecedenceOfItsRules) {
  using S = TrayState;
  struct Case {
    const char* name;
    TraySnapshot snapshot;
    TrayState state;
  } cases[] = {
      {"healthy", signed_in(), S::ok},
      {"unreachable while starting", with([](auto& s) { s = {}; s.starting = true; }), S::starting},
      {"unreachable after start-up", with([](auto& s) { s = {}; }), S::daemon_unavailable},
      {"unreachable wins over everything",
       with([](auto& s) { s.daemon_reachable = false; s.reauth_required = true; }), S::daemon_unavailable},
      {"reauthentication over a running operation",
       with([](auto& s) { s.reauth_required = true; s.operation_running = true; }), S::reauth_required},
      {"state error over missing plans", with([](auto& s) { s.has_state_error = true; s.backup_sets.clear(); }),
       S::reauth_required},
      {"reauthentication while not signed in", with([](auto& s) { s.authenticated = false; s.reauth_required = true; }),
       S::reauth_required},
      {"busy over offline", with([](auto& s) { s.operation_running = true; s.online = false; }), S::busy},
      {"busy over a failed plan",
       with([](auto& s) { s.operation_running = true; s.backup_sets = {{"error", false}}; }), S::busy},
      {"no plans over offline", with([](auto& s) { s.backup_sets.clear(); s.online = false; }), S::no_plans},
      {"offline over a failed plan", with([](auto& s) { s.online = false; s.backup_sets = {{"error", false}}; }),
       S::offline},
      {"a plan in error", with([](auto& s) { s.backup_sets = {{"idle", false}, {"error", false}}; }), S::failed},
      {"a plan that needs the recovery key", with([](auto& s) { s.backup_sets = {{"needs_recovery_key", false}}; }),
       S::failed},
      {"a paused plan in error", with([](auto& s) { s.backup_sets = {{"error", true}}; }), S::ok},
      {"status compared exactly", with([](auto& s) { s.backup_sets = {{"Error", false}, {"error ", false}}; }), S::ok},
      {"connected, not signed in, online", with([](auto& s) { s.authenticated = false; s.backup_sets.clear(); }),
       S::verifying},
      {"connected, not signed in, offline",
       with([](auto& s) { s.authenticated = false; s.online = false; s.backup_sets.clear(); }), S::offline},
      {"not connected, offline", with([](auto& s) { s.authenticated = false; s.connected = false; s.online = false; }),
       S::signed_out},
      {"not connected, online", with([](auto& s) { s.authenticated = false; s.connected = false; }), S::signed_out},
  };
  // The case name is streamed so a failing row can be identified.
  for (const Case& c : cases) {
    EXPECT_EQ(derive_tray_state(c.snapshot), c.state) << c.name;
  }
}

// The names are listed in enum order, index 0 to kTrayStateCount minus one; none_yet lies outside
// that range and is named "none".
TEST(TrayStateName, NamesEveryStateAsTheLogWritesIt) {
  const char* names[] = {"no_plans", "busy",       "ok",       "failed",   "offline", "reauth_required",
                         "daemon_unavailable", "signed_out", "starting", "verifying"};
  for (std::size_t i = 0; i < kTrayStateCount; ++i) {
    EXPECT_EQ(tray_state_name(TrayState(i)), names[i]);
  }
  EXPECT_EQ(tray_state_name(TrayState::none_yet), "none");
}

}  // namespace
}  // namespace ormavel::ui
