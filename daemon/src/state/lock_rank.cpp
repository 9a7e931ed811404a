/*
 * Keeps per-thread bookkeeping of the lock ranks held. acquire aborts when the thread already
 * holds an equal or higher rank, so both re-entry and a reversed order abort. release removes the
 * most recent entry of that rank.
 */
#include "state/lock_rank.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace ormavel::daemon::state::lock_rank {

namespace {
// The ranks this thread holds, in the order taken.
thread_local std::vector<LockRank> held;
}  // namespace

void acquire(LockRank rank) {
  for (LockRank h : held) {
    if (static_cast<int>(h) >= static_cast<int>(rank)) {
      std::fprintf(stderr, "lock order violation: taking rank %d while holding rank %d\n",
                   static_cast<int>(rank), static_cast<int>(h));
      std::abort();
    }
  }
  held.push_back(rank);
}

void release(LockRank rank) {
  auto it = std::find(held.rbegin(), held.rend(), rank);
  if (it != held.rend()) held.erase(std::next(it).base());
}

}  // namespace ormavel::daemon::state::lock_rank
