// RwLock: a reader-writer lock that lets a waiting writer in before readers
// that arrive after it. Searches hold the read side for their whole length
// and a write holds the write side only to publish what it made: with the
// standard lock's reader preference a steady stream of searches could keep a
// write waiting indefinitely, whereas here a write waits for the searches
// already running, and new searches wait only for its short publish.
//
// Thread safety: as std::shared_mutex. A thread must not take the read side
// again while it holds it (a writer waiting in between would deadlock both).
#pragma once

#include <chrono>
#include <ctime>

#include <pthread.h>

namespace kelvara {

class RwLock {
 public:
  RwLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~RwLock() { pthread_rwlock_destroy(&lock_); }
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock() { pthread_rwlock_wrlock(&lock_); }
  bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
  // The write side, waiting at most `ms` milliseconds for it.
  bool try_lock_for(std::chrono::milliseconds ms) {
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    const long long ns = until.tv_nsec + static_cast<long long>(ms.count()) * 1000000LL;
    until.tv_sec += static_cast<time_t>(ns / 1000000000LL);
    until.tv_nsec = static_cast<long>(ns % 1000000000LL);
    return pthread_rwlock_timedwrlock(&lock_, &until) == 0;
  }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

}  // namespace kelvara
