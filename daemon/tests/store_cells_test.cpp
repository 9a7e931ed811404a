/*
 * Checks the in-memory state cells. One is the run queue, which records the profile that owns it;
 * the other is the state error slot, which keeps an error's full text until cleared. Each call
 * takes the StateCells by reference and changes it in place.
 */
#include "store/cells.h"

#include <gtest/gtest.h>

namespace ormavel::daemon::store {
namespace {

std::vector<std::string> queued(const StateCells& cells) {
  return {cells.run_queue.set_ids.begin(), cells.run_queue.set_ids.end()};
}

TEST(RunQueue, FrontStaysUntilRemovedAndEveryCopyIsRemoved) {
  StateCells cells;
  EXPECT_EQ(next_queued_run(cells, std::nullopt), std::nullopt);
  replace_run_queue(cells, std::nullopt, {"x", "y", "x", "z"});
  // next_queued_run only peeks: the front stays until it is removed.
  EXPECT_EQ(next_queued_run(cells, std::nullopt), "x");
  EXPECT_EQ(next_queued_run(cells, std::nullopt), "x");
  // Every copy is removed, so [x, y, x, z] becomes [y, z]; an absent id changes nothing.
  remove_queued_run(cells, "x");
  EXPECT_EQ(queued(cells), (std::vector<std::string>{"y", "z"}));
  remove_queued_run(cells, "absent");
  EXPECT_EQ(queued(cells), (std::vector<std::string>{"y", "z"}));
}

TEST(RunQueue, AnotherProfileEmptiesTheQueueButKeepsTheOwner) {
  StateCells cells;
  replace_run_queue(cells, "B", {"p"});
  // Asking as profile A empties B's queue and returns none. The following call as B then finds the
  // queue empty, though B still owns it.
  EXPECT_EQ(next_queued_run(cells, std::string("A")), std::nullopt);
  EXPECT_EQ(next_queued_run(cells, std::string("B")), std::nullopt);
  EXPECT_EQ(cells.run_queue.owner, "B");

  replace_run_queue(cells, "B", {"p"});
  EXPECT_EQ(next_queued_run(cells, std::nullopt), std::nullopt);  // owned, caller has none

  // Clearing empties the ids but keeps the owner.
  clear_run_queue(cells);
  EXPECT_EQ(cells.run_queue.owner, "B");
  replace_run_queue(cells, "A", {"p", "q"});
  EXPECT_EQ(next_queued_run(cells, std::string("A")), "p");
}

TEST(StateErrorCell, HoldsTheFullTextUntilCleared) {
  StateCells cells;
  EXPECT_EQ(state_error(cells), std::nullopt);
  EXPECT_EQ(active_profile_dir(cells), std::nullopt);
  // The slot holds the error's complete message, including path and OS cause.
  set_state_error_from(cells, StateError{StateError::Read{"/d/profiles.json", IoError::from_os(13)}});
  EXPECT_EQ(state_error(cells), "Cannot read /d/profiles.json: Permission denied (os error 13)");
  set_state_error(cells, CredentialsPersistError(CredentialsPersistError::SecureStorage{"boom"}));
  EXPECT_EQ(state_error(cells), "Cannot store the sign-in tokens in secure storage: boom");
  clear_state_error(cells);
  EXPECT_EQ(state_error(cells), std::nullopt);
}

}  // namespace
}  // namespace ormavel::daemon::store
