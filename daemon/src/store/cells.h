// The three small cells of the daemon's shared state that synchronous code
// everywhere reads and writes: the active profile key, the queue of plans
// waiting to run, and the last local-state error message. Each cell has its
// own blocking lock, held only for a copy or an assignment, so any thread may
// call any accessor at any time, also while holding other locks; no accessor
// holds two locks at once.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

// Only for the ranks of the cells' locks in the state's lock order.
#include "state/lock_rank.h"
#include "store/state_error.h"

namespace ormavel::daemon::store {

struct RunQueue {
  std::deque<std::string> set_ids;   // front = next plan to start
  std::optional<std::string> owner;  // profile key whose plans were queued
};

// Owned by the shared state for the whole run. Non-copyable.
struct StateCells {
  StateCells() = default;
  StateCells(const StateCells&) = delete;
  StateCells& operator=(const StateCells&) = delete;

  mutable state::RankedSharedMutex<state::LockRank::ProfileDir> profile_dir_mutex;
  std::optional<std::string> profile_dir;
  mutable state::RankedMutex<state::LockRank::RunQueue> run_queue_mutex;
  RunQueue run_queue;
  mutable state::RankedSharedMutex<state::LockRank::StateError> state_error_mutex;
  std::optional<std::string> state_error_cell;
};

std::optional<std::string> active_profile_dir(const StateCells& cells);
// Writers of the active profile: start-up, activation, switching, sign-out.
void set_active_profile_dir(StateCells& cells, std::optional<std::string> profile);

// Replaces the owner and every queued id.
void replace_run_queue(StateCells& cells, std::optional<std::string> owner,
                       std::vector<std::string> ids);
// The front id, left queued. A queue owned by another profile than `profile`
// is emptied first (its owner is kept), so it yields none.
std::optional<std::string> next_queued_run(StateCells& cells, const std::optional<std::string>& profile);
// Removes every queued copy of `id`; the rest keep their order.
void remove_queued_run(StateCells& cells, const std::string& id);
// Empties the queue; the owner stays.
void clear_run_queue(StateCells& cells);

std::optional<std::string> state_error(const StateCells& cells);
void clear_state_error(StateCells& cells);
void set_state_error(StateCells& cells, const CredentialsPersistError& error);
void set_state_error_from(StateCells& cells, const StateError& error);

}  // namespace ormavel::daemon::store
