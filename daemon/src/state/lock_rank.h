// The ranks of every lock of the shared state, which is the daemon's lock
// order: a thread takes locks only in rising rank (auth sync, key,
// transition, the token refresh, then the stores, then the short cells). With
// ORMAVEL_DEBUG_CHECKS a wrong order, a re-entry, or a call that requires a
// lock the thread does not hold aborts the process (see core's lock_rank.h).
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "ormavel/core/locks/lock_rank.h"

namespace ormavel::daemon::state {

enum class LockRank : core::lock_rank::Rank {
  AuthSync = 10,
  Key = 20,
  Transition = 30,
  // Held across a whole token refresh, a cloud request included.
  Refresh = 35,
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
  AccessToken = 54,
  RefreshToken = 55,
  DeviceId = 56,
  PolicyCursor = 57,
  // Held only for a copy or a replacement, never while taking another lock.
  CredentialsDigest = 60,
  TokenProfile = 61,
  ProfileDir = 62,
  RunQueue = 63,
  StateError = 64,
  ChangeSubscribers = 70,
  BackgroundTasks = 71,
};

constexpr core::lock_rank::Rank rank_of(LockRank rank) { return static_cast<core::lock_rank::Rank>(rank); }

// Aborts in debug builds unless this thread holds the lock of `rank`.
inline void require_held(LockRank rank) { core::lock_rank::require_held(rank_of(rank)); }

template <LockRank R, class Mutex>
class RankedLock : public core::RankedLock<Mutex> {
 public:
  RankedLock() : core::RankedLock<Mutex>(rank_of(R)) {}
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
