#include "ormavel/core/locks/lock_rank.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace ormavel::core::lock_rank {

namespace {
// The ranks this thread holds, in the order taken.
thread_local std::vector<Rank> held_ranks;
}  // namespace

void acquire(Rank rank) {
  for (Rank h : held_ranks) {
    if (h >= rank) {
      std::fprintf(stderr, "lock order violation: taking rank %d while holding rank %d\n", static_cast<int>(rank),
                   static_cast<int>(h));
      std::abort();
    }
  }
  held_ranks.push_back(rank);
}

void release(Rank rank) {
  auto it = std::find(held_ranks.rbegin(), held_ranks.rend(), rank);
  if (it != held_ranks.rend()) held_ranks.erase(std::next(it).base());
}

bool held(Rank rank) { return std::find(held_ranks.begin(), held_ranks.end(), rank) != held_ranks.end(); }

void require_held([[maybe_unused]] Rank rank) {
#if ORMAVEL_DEBUG_CHECKS
  if (!held(rank)) {
    std::fprintf(stderr, "lock not held: rank %d\n", static_cast<int>(rank));
    std::abort();
  }
#endif
}

}  // namespace ormavel::core::lock_rank
