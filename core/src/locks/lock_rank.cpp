#include "ormavel/core/locks/lock_rank.h"

#include <algorithm>
#include <array>
#include <limits>
#include <cstdio>
#include <cstdlib>

namespace ormavel::core::lock_rank {

namespace {
// The ranks this thread holds, in the order taken; each is above the last, so a rank's range bounds
// them. Fixed storage: a thread_local with a destructor crashes at thread exit on mingw.
struct HeldRanks {
  std::array<Rank, std::numeric_limits<Rank>::max() + 1> at;
  std::size_t count;
  const Rank* begin() const { return at.data(); }
  const Rank* end() const { return at.data() + count; }
};
thread_local constinit HeldRanks held_ranks{};
}  // namespace

void acquire(Rank rank) {
  for (Rank h : held_ranks) {
    if (h >= rank) {
      std::fprintf(stderr, "lock order violation: taking rank %d while holding rank %d\n", static_cast<int>(rank),
                   static_cast<int>(h));
      std::abort();
    }
  }
  held_ranks.at[held_ranks.count++] = rank;
}

void release(Rank rank) {
  const Rank* first = held_ranks.begin();
  for (std::size_t i = held_ranks.count; i-- > 0;) {
    if (first[i] == rank) {
      std::copy(first + i + 1, held_ranks.end(), held_ranks.at.begin() + i);
      --held_ranks.count;
      return;
    }
  }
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
