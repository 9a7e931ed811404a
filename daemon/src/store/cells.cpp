/*
 * Implements the accessors of the three shared cells. Each accessor takes only its own cell's lock
 * and holds it for a copy, an assignment or one small container change. The profile and error
 * cells use shared locks for reads and exclusive ones for writes; the run queue uses a plain mutex
 * for every access.
 */
#include "store/cells.h"

#include <algorithm>

namespace ormavel::daemon::store {
namespace {

// Both error setters go through here, so the cell stores only the error's message text.
void store_state_error(StateCells& cells, std::string text) {
  std::unique_lock lock(cells.state_error_mutex);
  cells.state_error_cell = std::move(text);
}

}  // namespace

std::optional<std::string> active_profile_dir(const StateCells& cells) {
  std::shared_lock lock(cells.profile_dir_mutex);
  return cells.profile_dir;
}

void set_active_profile_dir(StateCells& cells, std::optional<std::string> profile) {
  std::unique_lock lock(cells.profile_dir_mutex);
  cells.profile_dir = std::move(profile);
}

void replace_run_queue(StateCells& cells, std::optional<std::string> owner,
                       std::vector<std::string> ids) {
  // The deque is built before the lock is taken, so moving the ids happens outside the lock.
  std::deque<std::string> queue(std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
  std::lock_guard lock(cells.run_queue_mutex);
  cells.run_queue.owner = std::move(owner);
  cells.run_queue.set_ids = std::move(queue);
}

std::optional<std::string> next_queued_run(StateCells& cells, const std::optional<std::string>& profile) {
  std::lock_guard lock(cells.run_queue_mutex);
  RunQueue& queue = cells.run_queue;
  // A mismatch includes an absent profile against a set owner. The owner is left as is, so later
  // calls for another profile also see an empty queue until `replace_run_queue` runs.
  if (queue.owner != profile) queue.set_ids.clear();
  if (queue.set_ids.empty()) return std::nullopt;
  return queue.set_ids.front();
}

void remove_queued_run(StateCells& cells, const std::string& id) {
  std::lock_guard lock(cells.run_queue_mutex);
  // `std::erase` on a deque removes every element equal to `id`; an id not queued changes nothing.
  std::erase(cells.run_queue.set_ids, id);
}

void clear_run_queue(StateCells& cells) {
  std::lock_guard lock(cells.run_queue_mutex);
  cells.run_queue.set_ids.clear();
}

std::optional<std::string> state_error(const StateCells& cells) {
  std::shared_lock lock(cells.state_error_mutex);
  return cells.state_error_cell;
}

void clear_state_error(StateCells& cells) {
  std::unique_lock lock(cells.state_error_mutex);
  cells.state_error_cell.reset();
}

void set_state_error(StateCells& cells, const CredentialsPersistError& error) {
  store_state_error(cells, error.message());
}

void set_state_error_from(StateCells& cells, const StateError& error) {
  store_state_error(cells, error.message());
}

}  // namespace ormavel::daemon::store
