// A lock order checked in debug builds. Every checked lock has a rank; a
// thread may take a lock only when its rank is above every rank the thread
// already holds, so two threads can never wait for each other. With
// ORMAVEL_DEBUG_CHECKS a wrong order or a re-entry aborts the process with the
// two ranks named, and so does a function that requires a lock the thread does
// not hold; without it the wrappers are the plain standard locks.
//
// `RankedLock` satisfies Lockable (and SharedLockable over std::shared_mutex),
// so std::unique_lock, std::lock_guard and std::shared_lock work with it.
#pragma once

#include <concepts>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

namespace ormavel::core::lock_rank {

using Rank = std::uint8_t;
// A lock of this rank is never checked.
inline constexpr Rank kUnranked = 0;

// Record that this thread takes / gave back a lock of `rank`. `acquire`
// aborts when the thread holds a lock of the same or a higher rank.
void acquire(Rank rank);
void release(Rank rank);
// Whether this thread holds a lock of `rank` (always false without the checks).
bool held(Rank rank);
// Aborts with "lock not held: rank N" unless this thread holds a lock of
// `rank`; does nothing without the checks.
void require_held(Rank rank);

}  // namespace ormavel::core::lock_rank

namespace ormavel::core {

// A standard mutex (std::mutex or std::shared_mutex) whose every lock and
// unlock, exclusive or shared, passes the rank check of its fixed rank.
template <class Mutex>
class RankedLock {
 public:
  explicit RankedLock(lock_rank::Rank rank = lock_rank::kUnranked) : rank_(rank) {}
  RankedLock(const RankedLock&) = delete;
  RankedLock& operator=(const RankedLock&) = delete;

  void lock() {
    take([&] {
      mutex_.lock();
      return true;
    });
  }
  bool try_lock() { return take([&] { return mutex_.try_lock(); }); }
  void unlock() {
    mutex_.unlock();
    give_back();
  }
  void lock_shared() requires std::same_as<Mutex, std::shared_mutex> {
    take([&] {
      mutex_.lock_shared();
      return true;
    });
  }
  bool try_lock_shared() requires std::same_as<Mutex, std::shared_mutex> {
    return take([&] { return mutex_.try_lock_shared(); });
  }
  void unlock_shared() requires std::same_as<Mutex, std::shared_mutex> {
    mutex_.unlock_shared();
    give_back();
  }

  lock_rank::Rank rank() const { return rank_; }

 private:
  template <class Take>
  bool take(Take&& attempt) {
#if ORMAVEL_DEBUG_CHECKS
    if (rank_ != lock_rank::kUnranked) lock_rank::acquire(rank_);
#endif
    const bool taken = attempt();
    if (!taken) give_back();
    return taken;
  }
  void give_back() {
#if ORMAVEL_DEBUG_CHECKS
    if (rank_ != lock_rank::kUnranked) lock_rank::release(rank_);
#endif
  }

  Mutex mutex_;
  const lock_rank::Rank rank_;
};

using RankedMutex = RankedLock<std::mutex>;
using RankedSharedMutex = RankedLock<std::shared_mutex>;

}  // namespace ormavel::core
