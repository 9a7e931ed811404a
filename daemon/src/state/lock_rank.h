// Ranked locks of the shared state. Each lock has a fixed rank; a thread may
// only take a lock whose rank is above every rank it already holds, which is
// the daemon's lock order (auth sync, key, transition, then the stores). With
// ORMAVEL_DEBUG_CHECKS a wrong order or a re-entry aborts the process with the
// two ranks named; without it the wrappers are the plain standard locks.
//
// The wrappers satisfy Lockable / SharedLockable, so std::unique_lock,
// std::lock_guard and std::shared_lock work with them.
#pragma once

#include <concepts>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace ormavel::daemon::state {

enum class LockRank : std::uint8_t {
  AuthSync = 10,
  Key = 20,
  Transition = 30,
  Authenticated = 40,
  AccountSummary = 41,
  PendingDeviceAuth = 42,
  CurrentOperation = 43,
  ApiPort = 44,
  Settings = 45,
  BackupSets = 50,
  Activities = 51,
  Guide = 52,
  MasterKey = 53,
  DeviceId = 56,
  PolicyCursor = 57,
};

namespace lock_rank {
// Record that this thread takes / gave back a lock of `rank`. `acquire`
// aborts when the thread holds a lock of the same or a higher rank.
void acquire(LockRank rank);
void release(LockRank rank);
}  // namespace lock_rank

// A standard mutex (std::mutex or std::shared_mutex) whose every lock and
// unlock, exclusive or shared, passes the rank check.
template <LockRank R, class Mutex>
class RankedLock {
 public:
  void lock() { take([&] {
      mutex_.lock();
      return true;
    }); }
  bool try_lock() { return take([&] { return mutex_.try_lock(); }); }
  void unlock() {
    mutex_.unlock();
    give_back();
  }
  void lock_shared() requires std::same_as<Mutex, std::shared_mutex> {
    take([&] { mutex_.lock_shared(); return true; });
  }
  bool try_lock_shared() requires std::same_as<Mutex, std::shared_mutex> {
    return take([&] { return mutex_.try_lock_shared(); });
  }
  void unlock_shared() requires std::same_as<Mutex, std::shared_mutex> {
    mutex_.unlock_shared();
    give_back();
  }

 private:
  template <class Take>
  static bool take(Take&& attempt) {
#if ORMAVEL_DEBUG_CHECKS
    lock_rank::acquire(R);
#endif
    const bool taken = attempt();
    if (!taken) give_back();
    return taken;
  }
  static void give_back() {
#if ORMAVEL_DEBUG_CHECKS
    lock_rank::release(R);
#endif
  }
  Mutex mutex_;
};

template <LockRank R>
using RankedMutex = RankedLock<R, std::mutex>;
template <LockRank R>
using RankedSharedMutex = RankedLock<R, std::shared_mutex>;

// A value behind a ranked read-write lock; `get` copies under the read lock,
// `set` replaces under the write lock.
template <class T, LockRank R>
struct Guarded {
  mutable RankedSharedMutex<R> mutex;
  T value{};

  T get() const {
    std::shared_lock lock(mutex);
    return value;
  }
  void set(T next) {
    std::unique_lock lock(mutex);
    value = std::move(next);
  }
};

}  // namespace ormavel::daemon::state
