// The library's reader-writer mutex: many readers or one writer. Take it
// through the scope guards WriteLock (exclusive) and SharedLock (shared), which
// release it when the scope ends, also on an exception.
//
// Not recursive: a thread never takes a mutex it already holds, in either
// mode, and never upgrades a shared hold. Destroy a mutex only when it is free.
#pragma once

#include "mrcore.h"

#include <memory>

class RwMutexImpl;

class RwMutex {
 public:
  RwMutex();  // one small heap allocation; locking allocates nothing
  ~RwMutex();
  RwMutex(const RwMutex&) = delete;
  RwMutex& operator=(const RwMutex&) = delete;

  void lock();          // waits for the exclusive hold
  void unlock();        // releases the exclusive hold
  void lockShared();    // waits for a shared hold
  void unlockShared();  // releases a shared hold

  // Whether the mutex is held exclusively at this moment (shared holds do not
  // count). A snapshot; may be called from any thread.
  bool isLocked() const;

 private:
  std::unique_ptr<RwMutexImpl> impl_;
};

// Holds m exclusively for the guard's lifetime.
class WriteLock {
 public:
  explicit WriteLock(RwMutex& m);
  ~WriteLock();
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  RwMutex* mutex_;
};

// Holds m shared for the guard's lifetime.
class SharedLock {
 public:
  explicit SharedLock(RwMutex& m);
  ~SharedLock();
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  RwMutex* mutex_;
};
