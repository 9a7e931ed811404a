// Ranked locks of the shared state. Each lock has a fixed rank; a thread may
// only take a lock whose rank is above every rank it already holds, which is
// the daemon's lock order (auth sync, key, transition, then the stores). With
// ORMAVEL_DEBUG_CHECKS a wrong order or a re-entry aborts the process with the
// two ranks named; without it the wrappers are the plain standard locks.
//
// The wrappers satisfy Lockable / SharedLockable, so std::unique_lock,
// std::lock_guard and std::shared_lock work with them.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>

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

template <LockRank R>
class RankedMutex {
 public:
  void lock() {
    check_acquire();
    mutex_.lock();
  }
  bool try_lock() {
    check_acquire();
    if (mutex_.try_lock()) return true;
    check_release();
    return false;
  }
  void unlock() {
    mutex_.unlock();
    check_release();
  }

 private:
  static void check_acquire() {
#if ORMAVEL_DEBUG_CHECKS
    lock_rank::acquire(R);
#endif
  }
  static void check_release() {
#if ORMAVEL_DEBUG_CHECKS
    lock_rank::release(R);
#endif
  }
  std::mutex mutex_;
};

template <LockRank R>
class RankedSharedMutex {
 public:
  void lock() {
    check_acquire();
    mutex_.lock();
  }
  bool try_lock() {
    check_acquire();
    if (mutex_.try_lock()) return true;
    check_release();
    return false;
  }
  void unlock() {
    mutex_.unlock();
    check_release();
  }
  void lock_shared() {
    check_acquire();
    mutex_.lock_shared();
  }
  bool try_lock_shared() {
    check_acquire();
    if (mutex_.try_lock_shared()) return true;
    check_release();
    return false;
  }
  void unlock_shared() {
    mutex_.unlock_shared();
    check_release();
  }

 private:
  static void check_acquire() {
#if ORMAVEL_DEBUG_CHECKS
    lock_rank::acquire(R);
#endif
  }
  static void check_release() {
#if ORMAVEL_DEBUG_CHECKS
    lock_rank::release(R);
#endif
  }
  std::shared_mutex mutex_;
};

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
